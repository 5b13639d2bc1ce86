"""Running .COM programs in DOSBox, headless, on a drive folder."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from drive import NOBODY, as_root, unprivileged  # noqa: E402

DOS_BUILD = os.environ["DOS_BUILD"]
PROGRAMS = ("KORVANUS.COM", "KORVCMD.COM")

CONFIG = """\
[sdl]
output=surface
[dosbox]
machine={machine}
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[midi]
mpu401=none
[autoexec]
"""


def available():
    return shutil.which("dosbox") is not None


def install_programs(drive, names=PROGRAMS):
    for name in names:
        shutil.copy(os.path.join(DOS_BUILD, name), drive.file(name))
    drive.give_away()


def run(drive, commands, machine="svga_s3", timeout=60):
    """Mounts drive as C:, runs the DOS commands in DOSBox's shell and exits."""
    home = tempfile.mkdtemp(prefix="dosbox-home-")
    try:
        conf = os.path.join(home, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(machine=machine))
        if as_root():
            os.chown(home, NOBODY, NOBODY)
        args = ["dosbox", "-conf", conf, "-c", f"mount c {drive.path}", "-c", "c:"]
        for command in commands:
            args += ["-c", command]
        args += ["-c", "exit"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy"}
        # A hung DOSBox may not heed the TERM: KILL follows it.
        return subprocess.run(unprivileged(["timeout", "-k", "5", str(timeout)] + args), env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout + 10)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def version_command(version):
    major, minor = version.split(".")
    return f"ver set {int(major)} {int(minor)}"
