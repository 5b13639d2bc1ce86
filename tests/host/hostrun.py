"""Running the host binaries on a drive folder of real files."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from drive import Drive, unprivileged  # noqa: E402,F401

KORVANUS = os.environ["KORVANUS"]
KORVCMD = os.environ["KORVCMD"]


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
