"""Running the host binaries on a drive folder of real files."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import scenarios  # noqa: E402,F401

KORVANUS = os.environ["KORVANUS"]
KORVCMD = os.environ["KORVCMD"]
NOBODY = 65534


def as_root():
    return os.geteuid() == 0


def unprivileged(command):
    """Root ignores file permissions: read-only cases run as nobody."""
    if not as_root():
        return command
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command


class Drive:
    """A scratch folder serving as drive C, with the files of a scenario."""

    def __init__(self, files, read_only=()):
        self.path = tempfile.mkdtemp(prefix="korvanus-")
        for name, data in files.items():
            self.write(name, data)
        if as_root():
            for root, dirs, names in os.walk(self.path):
                for n in dirs + names:
                    os.chown(os.path.join(root, n), NOBODY, NOBODY)
            os.chown(self.path, NOBODY, NOBODY)
        for name in read_only:
            os.chmod(self.file(name), 0o444)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        path = self.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def environment(comspec=None, version="6.00", **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "COMSPEC": KORVCMD if comspec is None else comspec,
           "KORVCMD_VERSION": version}
    env.update(extra)
    return env


def run(drive, stdin=b"", env=None, args=(), timeout=30):
    """Runs korvanus in drive with standard input and output redirected and
    no controlling terminal; returns (exit status, output bytes)."""
    result = subprocess.run(
        unprivileged([KORVANUS, *args]), cwd=drive.path, input=stdin,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=env or environment(), timeout=timeout, start_new_session=True)
    return result.returncode, result.stdout
