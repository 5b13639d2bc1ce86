"""A scratch folder serving as drive C, shared by the host and DOS tests."""
import os
import shutil
import tempfile

NOBODY = 65534
SETPRIV = shutil.which("setpriv") or "setpriv"


def as_root():
    return os.geteuid() == 0


def unprivileged(command):
    """Root ignores file permissions: read-only cases run as nobody."""
    if not as_root():
        return command
    return [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command


class Drive:
    def __init__(self, files, read_only=()):
        self.path = tempfile.mkdtemp(prefix="korvanus-")
        for name, data in files.items():
            self.write(name, data)
        self.give_away()
        for name in read_only:
            os.chmod(self.file(name), 0o444)

    def give_away(self):
        """When running as root, the files belong to the user the program runs as."""
        if not as_root():
            return
        for root, dirs, names in os.walk(self.path):
            for n in dirs + names:
                os.lchown(os.path.join(root, n), NOBODY, NOBODY)
        os.chown(self.path, NOBODY, NOBODY)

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
