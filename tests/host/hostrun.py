"""Running the host binaries on a drive folder of real files."""
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from drive import Drive, unprivileged  # noqa: E402,F401

from drive import as_root  # noqa: E402


def reachable(path):
    """The unprivileged user may not reach the build folder (a checkout
    under /root, say): it gets copies of its own."""
    if not as_root():
        return path
    folder = getattr(reachable, "folder", None)
    if folder is None:
        folder = reachable.folder = tempfile.mkdtemp(prefix="korvanus-bin-")
        atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return copy


KORVANUS = reachable(os.environ["KORVANUS"])
KORVCMD = reachable(os.environ["KORVCMD"])


def environment(comspec=None, version="6.00", **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "COMSPEC": KORVCMD if comspec is None else comspec,
           "KORVCMD_VERSION": version}
    env.update(extra)
    return env


def run_ended(command, timeout=30, input=None, stdin=None, stdout=subprocess.PIPE, **kwargs):
    """subprocess.run in a session of its own, whose every process (the
    interpreter a run started, say) is killed should the run outlast the
    timeout, before the timeout fails the test."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else stdin,
                               stdout=stdout, stderr=subprocess.PIPE, start_new_session=True,
                               **kwargs)
    try:
        out, err = process.communicate(input, timeout)
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.communicate()
        raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def run_full(drive, stdin=b"", env=None, args=(), timeout=30, cwd=None, program=KORVANUS):
    """Runs korvanus in drive (or cwd) with standard input and output
    redirected and no controlling terminal; returns the completed process."""
    return run_ended(unprivileged([program, *args]), timeout, input=stdin, cwd=cwd or drive.path,
                     env=environment() if env is None else env)


def run(drive, stdin=b"", env=None, args=(), timeout=30):
    """As run_full; returns (exit status, output bytes)."""
    result = run_full(drive, stdin, env, args, timeout)
    return result.returncode, result.stdout
