"""The host's own world, where DOS never was: links out of the drive, FIFOs
and devices under DOS names, a second run at the same time, an answer left
from before, power loss between two writes, settings. In every case nothing
outside the drive folder changes and the original survives in QBASIC.EXE or
QBASIC.BAK."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from hostrun import KORVANUS, KORVCMD, Drive, as_root, environment, unprivileged
import scenarios
from scenarios import BACKED_UP, BACKING_UP, BAK, BANNER, BEL, EXE, NOT_FOUND, PROMPT, RESULT, lines, report

SUCCESS = lines(b"Program has been successfully patched.")
EXISTS = BACKING_UP + BEL + lines(
    b"QBASIC.BAK already exists.", b"", b"Please determine why it's there,",
    b"delete it if it's not needed,", b"and then run this program again.")
NOT_THERE = BANNER + NOT_FOUND + PROMPT + report(b"Input past end of file")
ACCESS = report(b"Path/File access error")
PRLIMIT = shutil.which("prlimit")
FILE_SIZE_LIMIT = 16 * 1024 * 1024  # a run that writes without bound stops here


def command(program=KORVANUS, *args):
    bounded = [PRLIMIT, f"--fsize={FILE_SIZE_LIMIT}"] if PRLIMIT else []
    return unprivileged(bounded + [program, *args])


def start(drive, env=None, stdin=b""):
    process = subprocess.Popen(command(), cwd=drive.path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env or environment(), start_new_session=True)
    process.input = stdin
    return process


def finish(process, timeout=30):
    """The exit status and both outputs; a run that hangs fails the test."""
    try:
        out, err = process.communicate(process.input, timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.communicate()
        raise AssertionError("the run hung")
    return process.returncode, out, err


def run(drive, env=None, stdin=b""):
    return finish(start(drive, env, stdin))


def snapshot(folder):
    """Every entry under folder, links not followed: its kind and bytes."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if os.path.islink(path):
                seen[os.path.relpath(path, folder)] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[os.path.relpath(path, folder)] = ("file", f.read(), st.st_mtime_ns)
            else:
                seen[os.path.relpath(path, folder)] = ("other", st.st_mode)
    return seen


class World(unittest.TestCase):
    def setUp(self):
        # Outside the drive, and writable by the user the program runs as:
        # only the program's own rules keep it from writing here.
        self.outside = tempfile.mkdtemp(prefix="korvanus-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        os.makedirs(os.path.join(self.outside, "DOS"))
        self.put_outside("DOS/QBASIC.EXE", scenarios.UNPATCHED)
        self.put_outside("QBASIC.EXE", scenarios.UNPATCHED)
        self.put_outside("victim.txt", b"keep me")
        self.put_outside("empty.bak", b"")
        for root, dirs, files in os.walk(self.outside):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chmod(name, 0o777 if os.path.isdir(name) else 0o666)
        self.before = snapshot(self.outside)

    def put_outside(self, name, data):
        with open(os.path.join(self.outside, name), "wb") as f:
            f.write(data)

    def tearDown(self):
        self.assertEqual(snapshot(self.outside), self.before, "something outside the drive changed")

    def drive(self, files=None):
        drive = Drive({EXE: scenarios.UNPATCHED} if files is None else files)
        self.addCleanup(drive.remove)
        return drive

    def assertOriginalSurvives(self, drive, exe=EXE, bak=BAK):
        kept = [name for name in (exe, bak)
                if os.path.isfile(drive.file(name)) and drive.read(name) == scenarios.UNPATCHED]
        self.assertTrue(kept, "no copy of the original is left")


class Links(World):
    """Links found under DOS names, inside and outside the drive."""

    def test_links(self):
        outside = self.outside
        cases = [  # name, what the link is called and where it leads, output, checks
            ("result_file_outside", {RESULT: f"{outside}/victim.txt"}, BANNER + ACCESS,
             {EXE: scenarios.UNPATCHED}),
            ("result_file_inside", {RESULT: "KEEP/R.TXT"}, BANNER + BACKED_UP + SUCCESS,
             {"KEEP/R.TXT": b"keep", EXE: scenarios.PATCHED}),
            ("backup_outside", {BAK: f"{outside}/empty.bak"}, BANNER + BACKING_UP + ACCESS,
             {EXE: scenarios.UNPATCHED}),
            ("backup_to_a_device", {BAK: "/dev/null"}, BANNER + BACKING_UP + ACCESS,
             {EXE: scenarios.UNPATCHED}),
            ("backup_inside", {BAK: "../SAVE/OLD.BAK"}, BANNER + BACKED_UP + SUCCESS,
             {"SAVE/OLD.BAK": scenarios.UNPATCHED, EXE: scenarios.PATCHED}),
            ("backup_inside_by_absolute_path", {BAK: "{drive}/SAVE/OLD.BAK"},
             BANNER + BACKED_UP + SUCCESS,
             {"SAVE/OLD.BAK": scenarios.UNPATCHED, EXE: scenarios.PATCHED}),
            ("target_outside", {EXE: f"{outside}/QBASIC.EXE"}, NOT_THERE, {}),
            ("target_to_a_device", {EXE: "/dev/zero"}, NOT_THERE, {}),
            ("target_inside", {EXE: "../IMAGES/QB.EXE"}, BANNER + BACKED_UP + SUCCESS,
             {"IMAGES/QB.EXE": scenarios.PATCHED, BAK: scenarios.UNPATCHED}),
            ("target_loop", {EXE: "QBASIC.EXE"}, NOT_THERE, {}),
            ("folder_outside", {"DOS": f"{outside}/DOS"}, NOT_THERE, {}),
            ("folder_inside", {"DOS": "REAL/DOS"}, BANNER + BACKED_UP + SUCCESS,
             {"REAL/DOS/QBASIC.EXE": scenarios.PATCHED, "REAL/DOS/QBASIC.BAK": scenarios.UNPATCHED}),
        ]
        for name, links, output, after in cases:
            with self.subTest(name):
                files = {"KEEP/R.TXT": b"keep", "SAVE/OLD.BAK": b"",
                         "IMAGES/QB.EXE": scenarios.UNPATCHED, "REAL/DOS/QBASIC.EXE": scenarios.UNPATCHED}
                if EXE not in links and "DOS" not in links:
                    files[EXE] = scenarios.UNPATCHED
                drive = self.drive(files)
                for link, target in links.items():
                    os.makedirs(os.path.dirname(drive.file(link)), exist_ok=True)
                    os.symlink(target.format(drive=drive.path), drive.file(link))
                drive.give_away()
                status, out, err = run(drive)
                self.assertEqual(status, 0)
                self.assertEqual(scenarios.masked(out), output)
                for file, data in after.items():
                    self.assertEqual(drive.read(file), data, file)


class NotFiles(World):
    """FIFOs, sockets and devices under DOS names: never opened as files, and
    never a hang."""

    def make(self, path, kind):
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            self.addCleanup(s.close)
        else:
            try:
                os.mknod(path, 0o666 | 0o020000, os.makedev(1, 5))  # like /dev/zero
            except PermissionError:
                self.skipTest("cannot make a device node here (not root)")
        if as_root():
            os.lchown(path, 65534, 65534)

    def test_under_each_name(self):
        cases = [  # name, kind, output
            (EXE, "fifo", NOT_THERE),
            (EXE, "socket", NOT_THERE),
            (EXE, "device", NOT_THERE),
            (BAK, "fifo", BANNER + BACKING_UP + ACCESS),
            (BAK, "socket", BANNER + BACKING_UP + ACCESS),
            (BAK, "device", BANNER + BACKING_UP + ACCESS),
            (RESULT, "fifo", BANNER + ACCESS),
            (RESULT, "socket", BANNER + ACCESS),
            (RESULT, "device", BANNER + ACCESS),
        ]
        for name, kind, output in cases:
            with self.subTest(name=name, kind=kind):
                drive = self.drive({} if name == EXE else None)
                os.makedirs(drive.file("DOS"), exist_ok=True)
                self.make(drive.file(name), kind)
                drive.give_away()
                status, out, err = run(drive)
                self.assertEqual(status, 0)
                self.assertEqual(scenarios.masked(out), output)
                self.assertFalse(os.path.isfile(drive.file(name)) and not os.path.islink(drive.file(name)))
                if name != EXE:
                    self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_korvcmd_copies_only_files(self):
        drive = self.drive({"SRC.BIN": b"source"})
        self.make(drive.file("FIFO"), "fifo")
        cases = [("COPY FIFO OUT.BIN", b"File not found"),
                 ("COPY SRC.BIN FIFO", b"Unable to create destination")]
        for line, error in cases:
            with self.subTest(line):
                result = subprocess.run(command(KORVCMD, f"/C {line} >R.TXT"), cwd=drive.path,
                                        stdin=subprocess.DEVNULL, timeout=30, env=environment())
                self.assertEqual(result.returncode, 0)
                self.assertEqual(drive.read("R.TXT"), lines(error, b"        0 file(s) copied"))
                self.assertFalse(os.path.exists(drive.file("OUT.BIN")))


class StaleAnswers(World):
    def test_an_answer_from_before_confirms_nothing(self):
        # An interpreter that writes nothing, and a result file that says
        # everything it should.
        drive = self.drive({EXE: scenarios.UNPATCHED,
                            RESULT: scenarios.ver_output("6.00") + scenarios.COPIED})
        status, out, err = run(drive, environment(shutil.which("true")))
        self.assertEqual(scenarios.masked(out), BANNER + report(b"File not found"))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file(BAK)))


HOLDING_INTERPRETER = b"""#!/bin/sh
# Holds the run inside its COPY until told to go on.
case "$1" in *COPY*)
  : > "$HOLD/in_copy"
  while [ ! -e "$HOLD/go" ]; do sleep 0.02; done ;;
esac
exec "$KORVCMD_REAL" "$@"
"""


class TwoRuns(World):
    """A second run on the same drive waits for the first, then meets its
    backup."""

    def holding(self):
        hold = tempfile.mkdtemp(prefix="korvanus-hold-")
        self.addCleanup(shutil.rmtree, hold, True)
        os.chmod(hold, 0o777)
        script = os.path.join(hold, "hold.sh")
        with open(script, "wb") as f:
            f.write(HOLDING_INTERPRETER)
        os.chmod(script, 0o755)
        return hold, environment(script, HOLD=hold, KORVCMD_REAL=KORVCMD)

    def wait_for(self, path, timeout=10):
        deadline = time.time() + timeout
        while not os.path.exists(path):
            self.assertLess(time.time(), deadline, f"{path} never appeared")
            time.sleep(0.02)

    def test_second_run_waits_while_the_first_copies(self):
        drive = self.drive()
        hold, env = self.holding()
        first = start(drive, env)
        self.wait_for(os.path.join(hold, "in_copy"))
        second = start(drive)
        time.sleep(0.5)
        self.assertIsNone(second.poll(), "the second run did not wait")
        open(os.path.join(hold, "go"), "w").close()
        status, out, err = finish(first)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
        status, out, err = finish(second)
        self.assertEqual(status, 0)
        self.assertEqual(out, BANNER + EXISTS)
        self.assertIn(b"korvanus: waiting for another run on ", err)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)

    def test_a_run_that_cannot_wait_longer_touches_nothing(self):
        drive = self.drive()
        hold, env = self.holding()
        first = start(drive, env)
        self.wait_for(os.path.join(hold, "in_copy"))
        before = snapshot(drive.path)
        status, out, err = run(drive, environment(KORVANUS_LOCK_WAIT="1"))
        self.assertEqual(snapshot(drive.path), before)
        open(os.path.join(hold, "go"), "w").close()
        finish(first)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertIn(b"korvanus: another run is still using " + drive.path.encode()
                      + b"; gave up after 1 s\n", err)

    def test_pairs_started_together(self):
        for pair in range(20):
            with self.subTest(pair=pair):
                drive = self.drive()
                outputs = sorted(finish(p)[1] for p in (start(drive), start(drive)))
                self.assertEqual(outputs, sorted([BANNER + BACKED_UP + SUCCESS, BANNER + EXISTS]))
                self.assertEqual(drive.read(EXE), scenarios.PATCHED)
                self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)


class PowerLoss(World):
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_backup_and_its_folder_are_synced_before_the_patch(self):
        drive = self.drive()
        log = os.path.join(drive.path, "..", os.path.basename(drive.path) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        traced = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log,
                                 "-e", "trace=fsync,fdatasync,write,pwrite64", *command()],
                                cwd=drive.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment(), timeout=60)
        if not os.path.exists(log) or b"PTRACE" in traced.stderr.upper():
            self.skipTest("strace cannot trace here: " + traced.stderr.decode(errors="replace")[:200])
        self.assertEqual(traced.stdout, BANNER + BACKED_UP + SUCCESS)
        with open(log) as f:
            calls = f.read().splitlines()
        folder = re.escape(os.path.join(os.path.realpath(drive.path), "DOS"))
        patch = next(i for i, c in enumerate(calls)
                     if re.search(rf"write\(\d+<{folder}/QBASIC\.EXE>", c))
        synced = calls[:patch]
        self.assertTrue(any(re.search(rf"fsync\(\d+<{folder}/QBASIC\.BAK>", c) for c in synced),
                        "the backup is not synced before the patch")
        self.assertTrue(any(re.search(rf"fsync\(\d+<{folder}>", c) for c in synced),
                        "the backup's folder is not synced before the patch")


class CopyKeepsTheDate(World):
    def test_backup_has_the_date_and_time_of_the_original(self):
        drive = self.drive()
        stamp = 981173106_500000000  # 2001-02-03 04:05:06.5 UTC
        os.utime(drive.file(EXE), ns=(stamp, stamp))
        status, out, err = run(drive)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(os.stat(drive.file(BAK)).st_mtime_ns, stamp)


class Settings(World):
    def test_empty_comspec_is_no_comspec(self):
        drive = self.drive()
        env = environment("")
        status, out, err = run(drive, env)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)

    def test_control_characters_in_the_drive_map(self):
        for value, shown in [("D=/tmp\n", b"D=/tmp\\x0a"), ("D=/t\tmp", b"D=/t\\x09mp"),
                             ("D=/tmp;E=/srv\x1b[2J", b"E=/srv\\x1b[2J")]:
            with self.subTest(value):
                drive = self.drive()
                status, out, err = run(drive, environment(KORVANUS_DRIVES=value))
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertIn(b"KORVANUS_DRIVES: malformed entry '" + shown + b"'", err)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_lock_wait_setting(self):
        for value in ("x", "-1", "1.5", "86401", " 5"):
            with self.subTest(value):
                drive = self.drive()
                status, out, err = run(drive, environment(KORVANUS_LOCK_WAIT=value))
                self.assertEqual((status, out), (2, b""))
                self.assertIn(b"KORVANUS_LOCK_WAIT", err)


if __name__ == "__main__":
    unittest.main()
