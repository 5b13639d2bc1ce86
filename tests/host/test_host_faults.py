"""Bad input and a hostile machine on the host: every case ends with the
program's own message and exit status 0, and no file is harmed."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from hostrun import KORVANUS, KORVCMD, Drive, as_root, environment, run, run_ended, run_full, unprivileged
import scenarios
from scenarios import BACKED_UP, BACKING_UP, BANNER, EXE, NOT_FOUND, PROMPT, SUCCESS, report

STRACE = shutil.which("strace")


def script(body):
    return ("#!/bin/sh\n" + body + "\n").encode()


class Interpreters(unittest.TestCase):
    """Interpreters and result files that are not what they should be."""

    def run_with(self, interpreter, extra_files=None, said=None):
        files = {EXE: scenarios.UNPATCHED, "shell.sh": script(interpreter)}
        files.update(extra_files or {})
        drive = Drive(files)
        self.addCleanup(drive.remove)
        os.chmod(drive.file("shell.sh"), 0o755)
        env = environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD)
        result = run_full(drive, env=env)
        self.assertEqual(result.returncode, 0)
        self.errors = result.stderr.decode(errors="replace").replace(drive.path, "{drive}")
        return drive, scenarios.masked(result.stdout)

    def test_result_file_cases(self):
        cases = [
            ("one_line_of_megabytes",
             "head -c 3000000 /dev/zero | tr '\\0' 'x' > _RE\\$ULT_.\\$\\$\\$",
             BANNER + report(b"Illegal function call")),
            ("binary_bytes", "head -c 65536 /dev/urandom > _RE\\$ULT_.\\$\\$\\$",
             None),
            ("nothing_written", "true", BANNER + report(b"File not found")),
            ("crashes_after_writing",
             '"$KORVCMD_REAL" "$@"; kill -SEGV $$', BANNER + BACKED_UP + SUCCESS),
            ("killed_before_writing", "kill -KILL $$", BANNER + report(b"File not found")),
            ("exits_non_zero", '"$KORVCMD_REAL" "$@"; exit 3', BANNER + BACKED_UP + SUCCESS),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                drive, out = self.run_with(body)
                if expected is None:  # anything but the version line
                    self.assertTrue(out.startswith(BANNER + scenarios.WRONG_SYSTEM), out[:300])
                else:
                    self.assertEqual(out, expected)
                if expected == BANNER + report(b"File not found"):  # its folder may be written
                    self.assertIn("korvanus: {drive}/_RE$ULT_.$$$: No such file or directory: "
                                  "the command interpreter did not make it\n", self.errors)

    def test_what_the_interpreter_said_finds_standard_error_gone(self):
        # Kept for the end, it is given up where standard error takes no
        # more: the run ends as it would.
        drive = Drive({EXE: scenarios.UNPATCHED,
                       "shell.sh": script('echo said >&2; exec "$KORVCMD_REAL" "$@"')})
        self.addCleanup(drive.remove)
        os.chmod(drive.file("shell.sh"), 0o755)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run(unprivileged([KORVANUS]), cwd=drive.path, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=write_end, timeout=30,
                                    env=environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD))
        finally:
            os.close(write_end)
        self.assertEqual((result.returncode, scenarios.masked(result.stdout)), (0, BANNER + BACKED_UP + SUCCESS))
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)

    def test_result_file_is_a_directory(self):
        drive, out = self.run_with("true", {"_RE$ULT_.$$$/x": b""})
        self.assertEqual(out, BANNER + report(b"Path/File access error"))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_comspec_cases(self):
        dos = b"it is an MS-DOS program, which cannot run here; set COMSPEC to korvcmd"
        drive = Drive({EXE: scenarios.UNPATCHED, "text.com": b"not a program",
                       "junk.com": b"\x7fELF garbage", "dir/x": b"",
                       "mz.bin": b"MZ\x90\x00", "ma.txt": b"MAKE", "am.txt": b"AM"})
        self.addCleanup(drive.remove)
        os.chmod(drive.file("junk.com"), 0o755)
        for name, comspec, why in [("missing", drive.file("none.com"), b"No such file or directory"),
                                   ("directory", drive.file("dir"), b"Is a directory"),
                                   ("not_executable", drive.file("text.com"), dos),  # by its name
                                   ("not_a_program", drive.file("junk.com"), dos),
                                   ("dos_name_missing", "C:\\NONE\\COMMAND.COM", b"No such file or directory"),
                                   # Not executable: a DOS program by its first two bytes only.
                                   ("dos_program", drive.file("mz.bin"), dos),
                                   ("m_first", drive.file("ma.txt"), b"Permission denied"),
                                   ("m_second", drive.file("am.txt"), b"Permission denied")]:
            with self.subTest(name):
                result = run_full(drive, env=environment(comspec))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(scenarios.masked(result.stdout), BANNER + report(b"Illegal function call"))
                self.assertIn(b"korvanus: cannot start the command interpreter ", result.stderr)
                self.assertTrue(result.stderr.endswith(b": " + why + b"\n"), result.stderr)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_no_comspec_runs_korvcmd_beside_the_program(self):
        # The drive's own COMMAND.COM is a DOS program Linux cannot run.
        drive = Drive({EXE: scenarios.UNPATCHED, "COMMAND.COM": b"MZ\x90\x00" + bytes(60)})
        self.addCleanup(drive.remove)
        env = environment()
        del env["COMSPEC"]
        status, out = run(drive, env=env)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        # Also where the program's own path is longer than a first guess
        # at its length.
        folder = tempfile.mkdtemp(prefix="korvanus-deep-")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)  # every folder on the way one the run's user may pass
        for _ in range(5):
            folder = os.path.join(folder, "f" * 60)
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        for program in (KORVANUS, KORVCMD):
            shutil.copy(program, folder)
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        result = run_full(drive, env=env, program=os.path.join(folder, "korvanus"))
        self.assertEqual((result.stdout, result.stderr), (BANNER + BACKED_UP + SUCCESS, b""))


class BrokenOutput(unittest.TestCase):
    def run_into(self, stdout):
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        result = run_ended(unprivileged([KORVANUS]), cwd=drive.path, stdin=subprocess.DEVNULL,
                           stdout=stdout, env=environment())
        return result, drive

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            result, drive = self.run_into(full)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(scenarios.masked(result.stderr),
                         report(b"Disk full") + b"korvanus: standard output: No space left on device\n")
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_closed_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        with os.fdopen(write_end, "wb") as pipe:
            result, drive = self.run_into(pipe)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(scenarios.masked(result.stderr),
                         report(b"Device fault") + b"korvanus: standard output: Broken pipe\n")


class FailedFiles(unittest.TestCase):
    def test_the_failed_file_is_named_on_stderr(self):
        # Read-only files, as a user who owns none of them meets them.
        cases = [  # files, read-only ones, the line on standard error
            ({EXE: scenarios.UNPATCHED}, (EXE,), "{drive}/DOS/QBASIC.EXE: may not be written (open for reading only)"),
            ({EXE: scenarios.UNPATCHED, "_RE$ULT_.$$$/x": b""}, (), "{drive}/_RE$ULT_.$$$: cannot be removed: Is a directory"),
            ({EXE: scenarios.UNPATCHED, scenarios.BAK: None}, (), "{drive}/DOS/QBASIC.BAK: not a regular file"),
        ]
        for files, read_only, line in cases:
            with self.subTest(line):
                drive = Drive({name: data for name, data in files.items() if data is not None}, read_only)
                self.addCleanup(drive.remove)
                for fifo in (name for name, data in files.items() if data is None):
                    os.mkfifo(drive.file(fifo))
                result = run_full(drive)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b" in line No line number in module KORVANUS", result.stdout)
                self.assertEqual(result.stderr.decode(), "korvanus: " + line.format(drive=drive.path) + "\n")


    @unittest.skipUnless(as_root(), "only root can give the drive and the result file another owner")
    def test_a_result_file_that_cannot_be_removed_is_said(self):
        # A sticky drive folder of another owner, as /tmp is: the program
        # may write a leftover result file there but not remove it, first
        # nor at the end, and says so once.
        drive = Drive({EXE: scenarios.UNPATCHED, "_RE$ULT_.$$$": b""})
        self.addCleanup(drive.remove)
        for name in (drive.path, drive.file("_RE$ULT_.$$$")):
            os.chown(name, 0, 0)
        os.chmod(drive.path, 0o1777)
        os.chmod(drive.file("_RE$ULT_.$$$"), 0o666)
        result = run_full(drive)
        self.assertEqual(scenarios.masked(result.stdout), BANNER + report(b"Path/File access error"))
        self.assertEqual(result.stderr.decode(), "korvanus: " + drive.file("_RE$ULT_.$$$")
                         + ": cannot be removed: Operation not permitted\n")
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_a_result_file_refused_twice_for_two_reasons_says_both(self):
        # A FIFO in a folder that may not be written: the first removal
        # finds it is no file, the last is refused the folder; the same
        # name with another reason is no repeat.
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        self.addCleanup(os.chmod, drive.path, 0o755)
        os.mkfifo(drive.file("_RE$ULT_.$$$"))
        os.chmod(drive.path, 0o555)
        result = run_full(drive)
        self.assertEqual(scenarios.masked(result.stdout), BANNER + report(b"Path/File access error"))
        line = "korvanus: " + drive.file("_RE$ULT_.$$$") + ": cannot be removed: "
        self.assertEqual(result.stderr.decode(),
                         line + "Permission denied\n" + line + "not a regular file\n")

    def test_a_result_file_left_at_the_end_that_cannot_be_removed_is_said(self):
        # The folder may no longer be written once VER has run; the prompt
        # then meets the end of its input, with the result file still there.
        drive = Drive({"shell.sh": script('"$KORVCMD_REAL" "$@"; chmod a-w .')})
        self.addCleanup(drive.remove)
        self.addCleanup(os.chmod, drive.path, 0o755)
        os.chmod(drive.file("shell.sh"), 0o755)
        result = run_full(drive, env=environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD))
        self.assertEqual(scenarios.masked(result.stdout),
                         BANNER + NOT_FOUND + PROMPT + report(b"Input past end of file"))
        self.assertEqual(result.stderr.decode(), "korvanus: " + drive.file("_RE$ULT_.$$$")
                         + ": cannot be removed: Permission denied\n")

    def test_a_backup_whose_folder_cannot_be_synced_is_said(self):
        # The folder may no longer be read once COPY has made the backup:
        # its new entry cannot be made lasting.
        drive = Drive({EXE: scenarios.UNPATCHED, "shell.sh": script(
            '"$KORVCMD_REAL" "$@"; case "$*" in *COPY*) chmod a-r DOS ;; esac')})
        self.addCleanup(drive.remove)
        self.addCleanup(os.chmod, drive.file("DOS"), 0o755)
        os.chmod(drive.file("shell.sh"), 0o755)
        result = run_full(drive, env=environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD))
        self.assertEqual(scenarios.masked(result.stdout), BANNER + BACKING_UP
                         + report(b"Path/File access error"))
        self.assertEqual(result.stderr.decode(), "korvanus: " + drive.file(scenarios.BAK)
                         + ": its folder cannot be synced: Permission denied\n")
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_standard_input_that_cannot_be_read_is_named(self):
        drive = Drive({})  # the prompt reads standard input: a folder
        self.addCleanup(drive.remove)
        folder = os.open(drive.path, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        result = run_ended(unprivileged([KORVANUS]), stdin=folder, cwd=drive.path, env=environment())
        self.assertEqual(result.returncode, 0)
        self.assertIn(b" in line No line number in module KORVANUS", result.stdout)
        self.assertEqual(result.stderr, b"korvanus: standard input: Is a directory\n")


class Replies(unittest.TestCase):
    def test_bad_replies_are_asked_again(self):
        drive = Drive({"QB/QBASIC.EXE": scenarios.UNPATCHED, "NEST/QBASIC.EXE/x": b""})
        self.addCleanup(drive.remove)
        bad = [b" " * 255, b"   ", b'"C:\\NO SUCH', b"*.*", b"C:\\*", b"NUL", b"CON", b"PRN",
               b"..", b"..\\..", b"/etc", b"C:\\NEST", b"Z:\\", b"C:\\QB\\QBASIC.EXE"]
        good = drive.file("QB").encode()  # a host path, taken as it is
        stdin = b"".join(r + b"\r\n" for r in bad + [good])
        status, out = run(drive, stdin)
        self.assertEqual(status, 0)
        expected = BANNER + NOT_FOUND
        for reply in bad:
            expected += PROMPT + reply + b"\r\n" + NOT_FOUND
        expected += PROMPT + good + b"\r\n" + BACKED_UP + SUCCESS
        self.assertEqual(out, expected)
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_folders_named_with_the_interpreters_characters(self):
        for case in scenarios.guard_cases():
            with self.subTest(case.name):
                drive = Drive({case.folder + "/QBASIC.EXE": scenarios.UNPATCHED})
                self.addCleanup(drive.remove)
                status, out = run(drive, case.stdin)
                self.assertEqual(scenarios.masked(out), case.output)
                self.assertEqual(drive.read(case.folder + "/QBASIC.EXE"), scenarios.UNPATCHED)
                self.assertFalse(os.path.exists(drive.file(case.folder + "/QBASIC.BAK")))

    def test_host_paths_of_any_length(self):
        # MS-DOS holds a command line to 127 bytes; the host's COPY line has
        # no such limit, so prefixes past 42 characters are backed up too.
        deep = "/".join(["F" * 200] * 19)  # about 3,800 characters with the drive's folder
        for name, folder in [("43", "D" * 39), ("56", "OLD/DOS/" + "E" * 44), ("deep", deep)]:
            with self.subTest(name):
                drive = Drive({folder + "/QBASIC.EXE": scenarios.UNPATCHED})
                self.addCleanup(drive.remove)
                reply = drive.file(folder).encode()
                status, out = run(drive, reply + b"\r")
                self.assertEqual(scenarios.masked(out),
                                 BANNER + NOT_FOUND + PROMPT + reply + b"\r\n" + BACKED_UP + SUCCESS)
                self.assertEqual(drive.read(folder + "/QBASIC.BAK"), scenarios.UNPATCHED)
                self.assertEqual(drive.read(folder + "/QBASIC.EXE"), scenarios.PATCHED)

    def test_reply_limit_is_the_hosts_path_limit(self):
        # Keys past 4,095 characters are refused with the bell, as DOS's
        # line input refuses them past 255.
        drive = Drive({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        long_reply = b"C:\\" + b"A" * 4092
        status, out = run(drive, long_reply + b"XYZ\r" + b"C:\\QB\r")
        self.assertEqual(status, 0)
        self.assertEqual(out, BANNER + NOT_FOUND + PROMPT + b"\x07" * 3 + long_reply + b"\r\n"
                         + NOT_FOUND + PROMPT + b"C:\\QB\r\n" + BACKED_UP + SUCCESS)


class FullFileSystem(unittest.TestCase):
    """A small file system of the test's own, mounted when running as root."""

    def mount(self, kilobytes):
        drive = Drive({})
        self.addCleanup(drive.remove)
        if not shutil.which("mount"):
            self.skipTest("no mount command here")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kilobytes}k,mode=0777",
                                 "tmpfs", drive.path], stderr=subprocess.PIPE)
        if result.returncode != 0:
            self.skipTest("cannot mount a small file system here: "
                          + result.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", drive.path])
        return drive

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_no_room_for_the_backup(self):
        drive = self.mount(300)  # QBASIC.EXE fits, a copy of it does not
        drive.write(EXE, scenarios.UNPATCHED)
        drive.give_away()
        status, out = run(drive)
        self.assertEqual(status, 0)
        self.assertEqual(out, BANNER + BACKING_UP + scenarios.CANNOT_BACK_UP)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        # The stand-in COPY removes the part of a copy it could not finish.
        self.assertFalse(os.path.exists(drive.file(scenarios.BAK)))

    def test_a_backup_past_the_file_size_limit(self):
        # The limit holds for the interpreter too: its COPY falls short.
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        result = run_ended(unprivileged([shutil.which("prlimit"), "--fsize=100000", KORVANUS]),
                           cwd=drive.path, stdin=subprocess.DEVNULL, env=environment())
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, BANNER + BACKING_UP + scenarios.CANNOT_BACK_UP)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file(scenarios.BAK)), "a part of a copy is left")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_no_room_for_the_version_report(self):
        drive = self.mount(256)
        drive.write(EXE, scenarios.UNPATCHED)
        try:  # take every block left
            with open(drive.file("FILLER"), "wb") as f:
                while True:
                    f.write(b"x" * 4096)
                    f.flush()
        except OSError:
            pass
        drive.give_away()
        status, out = run(drive)
        self.assertEqual(status, 0)
        # The interpreter makes the file but cannot write VER's line into it.
        self.assertEqual(out, BANNER + scenarios.WRONG_SYSTEM)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


# The requests of the host platform, as strace -y shows them: the call, the
# descriptor's path (for an open, the folder's), and for an open the name.
CALL = re.compile(r'^(\w+)\((?:AT_FDCWD|\d+)<([^>]*)>(?:, "((?:[^"\\]|\\.)*)")?(.*)$')


def call_on(syscall, path, *flags):
    """A matcher for the requests of a kind (an open also by openat or
    openat2, however the folders are walked) on path, with every flag."""
    names = ("openat", "openat2") if syscall == "open" else (syscall,)

    def match(line):
        m = CALL.match(line)
        if not m or m.group(1) not in names:
            return False
        named = m.group(2) if syscall != "open" else os.path.join(m.group(2), m.group(3) or "")
        if (m.group(3) or "").startswith("/proc/self/fd/"):
            # A file looked at and opened again through its descriptor: the
            # file opened is the one the answer names.
            answer = re.search(r"= \d+<([^>]*)>$", line)
            named = answer.group(1) if answer else named
        return (os.path.normpath(named) == os.path.normpath(path)
                and all(re.search(rf"\b{f}\b", m.group(4)) for f in flags))
    match.syscalls = names
    return match


class Inject:
    """A failure strace injects at one request of the run, the first one
    the matcher takes (or the last); with persistent, at every one of its
    kind from there on. fault is an errno name or retval=N (the request is
    not made, and said to have moved N bytes)."""

    def __init__(self, fault, syscall, name, *flags, last=False, persistent=False):
        self.fault, self.last, self.persistent = fault, last, persistent
        self.syscall, self.name, self.flags = syscall, name, flags

    def prefix(self, case, drive):
        match = call_on(self.syscall, drive.file(self.name), *self.flags)
        # A run of its own, on a drive of its own, finds the request's number.
        probe = case.drive()
        log = os.path.join(probe.path, "calls.strace")
        case.run(probe, [STRACE, "-qq", "-y", "-o", log, "-e", "trace=" + ",".join(match.syscalls)])
        with open(log) as f:
            calls = [c for c in f.read().splitlines() if not c.startswith(("---", "+++"))]
        # The probe's calls name its own folder: read them as the drive's.
        calls = [c.replace(probe.path, drive.path) for c in calls]
        chosen = [i for i, c in enumerate(calls) if match(c)]
        assert chosen, f"no {self.syscall} on {self.name} {self.flags}:\n" + "\n".join(calls)
        at = chosen[-1] if self.last else chosen[0]
        syscall = calls[at].split("(")[0]
        number = sum(1 for c in calls[:at + 1] if c.split("(")[0] == syscall)
        fault = self.fault if self.fault.startswith("retval=") else "error=" + self.fault
        return [STRACE, "-qq", "-o", "/dev/null", "-e", f"trace={syscall}", "-e",
                f"inject={syscall}:{fault}:when={number}{'+' if self.persistent else ''}"]


class ErrorCase:
    """A run on a fresh drive (a small file system of its own, mounted over
    it, when tmpfs options are given), given a failure."""

    def __init__(self, test, files, stdin=b"", interpreter=None, tmpfs=None):
        self.test, self.files, self.stdin = test, files, stdin
        self.interpreter, self.tmpfs = interpreter, tmpfs

    def drive(self):
        """A drive that the test's cleanup removes (unmounted first)."""
        drive = Drive({})
        self.test.addCleanup(drive.remove)
        if self.tmpfs:
            result = subprocess.run(["mount", "-t", "tmpfs", "-o", self.tmpfs + ",mode=0777",
                                     "tmpfs", drive.path], stderr=subprocess.PIPE)
            if result.returncode != 0:
                self.test.skipTest("cannot mount a small file system here: "
                                   + result.stderr.decode(errors="replace").strip())
            self.test.addCleanup(subprocess.run, ["umount", "-l", drive.path])
        for name, data in self.files.items():
            if isinstance(data, Link):
                os.symlink(data.target, drive.file(name))
            else:
                drive.write(name, data)
        if self.interpreter:
            drive.write("shell.sh", script(self.interpreter))
            os.chmod(drive.file("shell.sh"), 0o755)
        drive.give_away()
        return drive

    def run(self, drive, prefix=(), limits=()):
        """Runs korvanus on drive behind prefix (and prlimit's limits); the
        reply comes from a file, so that its reads have a path."""
        with open(drive.file("reply.txt"), "wb") as f:
            f.write(self.stdin)
        env = environment(drive.file("shell.sh") if self.interpreter else None,
                          KORVCMD_REAL=KORVCMD)
        bounded = [shutil.which("prlimit"), *limits] if limits else []
        with open(drive.file("reply.txt"), "rb") as stdin:
            return run_ended([*prefix, *unprivileged([*bounded, KORVANUS])], cwd=drive.path,
                             stdin=stdin, env=env)


class Link:
    def __init__(self, target):
        self.target = target


def field(value):
    """The sample QBASIC.EXE with these six bytes at the field."""
    offset = scenarios.FIELD_OFFSET
    return scenarios.UNPATCHED[:offset] + value + scenarios.UNPATCHED[offset + 6:]


AT_BACKUP = BANNER + BACKING_UP
AT_PATCH = BANNER + BACKED_UP
ON_A_FULL_DIRECTORY = "nr_inodes=5"  # the root, DOS, QBASIC.EXE, the reply, the result file
# An interpreter that lifts the soft limit on file sizes that its parent
# runs under, so that the backup is made.
UNLIMITED_COPY = 'ulimit -f unlimited && exec "$KORVCMD_REAL" "$@"'


class HostErrors(unittest.TestCase):
    """Each error that the host platform translates, at the requests where
    a run meets it, ends in the failure text of the DOS code it stands for:
    by the real condition where this machine can make it, else injected."""

    def test_every_error_reaches_its_failure_text(self):
        exe, bak, result, reply = EXE, scenarios.BAK, scenarios.RESULT, "reply.txt"
        patched_head = field(b"*.*XT\0")  # three bytes written, then no more room
        cases = [  # name, how, expected output, QBASIC.EXE afterwards; extra case settings
            # Creating the backup: a full directory is "no further entry".
            ("create_full_directory", None, AT_BACKUP + report(b"Too many files"), None,
             {"tmpfs": ON_A_FULL_DIRECTORY}),
            ("create_ENOSPC", Inject("ENOSPC", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Too many files"), None, {}),
            ("create_EDQUOT", Inject("EDQUOT", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Too many files"), None, {}),
            ("create_EMFILE", Inject("EMFILE", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Too many files"), None, {}),
            ("create_EROFS", Inject("EROFS", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Permission denied"), None, {}),
            ("create_EACCES", Inject("EACCES", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Path/File access error"), None, {}),
            ("create_EIO", Inject("EIO", "open", bak, "O_CREAT"),
             AT_BACKUP + report(b"Device fault"), None, {}),
            # No process left for the interpreter, linked in or exec'd.
            ("start_EAGAIN", None, BANNER + report(b"Out of memory"), None,
             {"limits": ["--nproc=1"]}),
            ("start_EAGAIN_execd", None, BANNER + report(b"Out of memory"), None,
             {"limits": ["--nproc=1"], "interpreter": 'exec "$KORVCMD_REAL" "$@"'}),
            # Opening a file whose path cannot be walked: "Path not found".
            ("open_ELOOP", None, AT_BACKUP + report(b"Path not found"), None,
             {"files": {exe: scenarios.UNPATCHED, bak: Link("QBASIC.BAK")}}),
            ("open_ENAMETOOLONG", Inject("ENAMETOOLONG", "open", bak),
             AT_BACKUP + report(b"Path not found"), None, {}),
            ("open_ELOOP_injected", Inject("ELOOP", "open", exe, "O_RDWR"),
             AT_PATCH + report(b"Path not found"), None, {}),
            ("open_EMFILE", Inject("EMFILE", "open", exe, "O_RDWR"),
             AT_PATCH + report(b"Path/File access error"), None, {}),
            ("open_EACCES_every_access", Inject("EACCES", "open", exe, "O_RDWR", persistent=True),
             AT_PATCH + report(b"Path/File access error"), None, {}),
            ("open_EBUSY", Inject("EBUSY", "open", exe, "O_RDWR", persistent=True),
             AT_PATCH + report(b"Permission denied"), None, {}),
            ("open_ENXIO", Inject("ENXIO", "open", exe, "O_RDWR"),
             AT_PATCH + report(b"Disk not ready"), None, {}),
            ("open_ENOMEM", Inject("ENOMEM", "open", exe, "O_RDWR"),
             AT_PATCH + report(b"Path/File access error"), None, {}),
            ("open_result_EIO", Inject("EIO", "open", result, "O_RDONLY"),
             BANNER + report(b"Device fault"), None, {}),
            # Reading.
            ("read_result_EIO", Inject("EIO", "read", result),
             BANNER + report(b"Device I/O error"), None, {}),
            ("read_field_EIO", Inject("EIO", "read", exe),
             AT_PATCH + report(b"Device I/O error"), None, {}),
            ("read_reply_EIO", Inject("EIO", "read", reply),
             BANNER + NOT_FOUND + PROMPT + report(b"Device I/O error"), None,
             {"files": {"QB/QBASIC.EXE": scenarios.UNPATCHED}, "stdin": b"C:\\QB\r"}),
            # Finding the file's length (a network file system's stale handle).
            ("seek_EIO", Inject("EIO", "lseek", exe), AT_PATCH + report(b"Device fault"), None, {}),
            # Writing the field: fewer bytes than asked is a full disk.
            ("write_ENOSPC", Inject("ENOSPC", "write", exe), AT_PATCH + report(b"Disk full"),
             None, {}),
            ("write_EDQUOT", Inject("EDQUOT", "write", exe), AT_PATCH + report(b"Disk full"),
             None, {}),
            ("write_EIO", Inject("EIO", "write", exe), AT_PATCH + report(b"Device fault"),
             None, {}),
            ("write_EROFS", Inject("EROFS", "write", exe), AT_PATCH + report(b"Permission denied"),
             None, {}),
            ("write_past_the_file_size_limit", None, AT_PATCH + report(b"Disk full"), patched_head,
             {"limits": [f"--fsize={scenarios.FIELD_OFFSET + 3}:unlimited"],
              "interpreter": UNLIMITED_COPY}),
            # The write claims three bytes and has moved none, so the file's
            # position stays: the other three go to the field's start.
            ("write_short", Inject("retval=3", "write", exe), AT_PATCH + SUCCESS,
             field(b"\0\0\0XT\0"), {}),
            # The write is done when the data is on the disk, and the file
            # closed, after the success line.
            ("commit_EIO", Inject("EIO", "fdatasync", exe), AT_PATCH + report(b"Device fault"),
             scenarios.PATCHED, {}),
            # The backup's new entry, synced with its folder; a file system
            # that syncs no folders is no failure.
            ("commit_folder_EIO", Inject("EIO", "fsync", "DOS"), AT_BACKUP + report(b"Device fault"),
             None, {}),
            ("commit_folder_EINVAL", Inject("EINVAL", "fsync", "DOS"), AT_PATCH + SUCCESS,
             scenarios.PATCHED, {}),
            ("close_EIO", Inject("EIO", "close", exe, last=True),
             AT_PATCH + SUCCESS + report(b"Device fault"), scenarios.PATCHED, {}),
        ]
        if not STRACE:
            self.skipTest("strace is not installed (tools/install-deps.sh test installs it)")
        for name, how, expected, exe_after, settings in cases:
            with self.subTest(name):
                settings = dict(settings)
                limits = settings.pop("limits", ())
                if settings.get("tmpfs") and os.geteuid() != 0:
                    self.skipTest("mounting a small file system needs root")
                settings.setdefault("files", {exe: scenarios.UNPATCHED})
                case = ErrorCase(self, **settings)
                drive = case.drive()
                prefix = how.prefix(case, drive) if how else ()
                result = case.run(drive, prefix, limits)
                if how and b"PTRACE" in result.stderr.upper():
                    self.skipTest("strace cannot trace here: " + result.stderr.decode()[:200])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(scenarios.masked(result.stdout), expected, result.stderr)
                for file, data in settings["files"].items():
                    if file != exe and not isinstance(data, Link):
                        self.assertEqual(drive.read(file), data, file)
                if exe in settings["files"]:
                    self.assertEqual(drive.read(exe), exe_after or scenarios.UNPATCHED)

    def test_a_short_write_to_standard_output_is_resumed(self):
        # The first write, of the title, claims ten bytes and moves none:
        # the output lacks exactly those. Interrupted by a signal, it is
        # made again.
        if not STRACE:
            self.skipTest("strace is not installed (tools/install-deps.sh test installs it)")
        whole = BANNER + BACKED_UP + SUCCESS
        for fault, shown in [("retval=10", whole[10:]), ("error=EINTR", whole)]:
            with self.subTest(fault):
                case = ErrorCase(self, {EXE: scenarios.UNPATCHED})
                drive = case.drive()
                result = case.run(drive, [STRACE, "-qq", "-o", "/dev/null", "-e", "trace=write",
                                          "-e", f"inject=write:{fault}:when=1"])
                self.assertEqual(result.stdout, shown)
                self.assertEqual(drive.read(EXE), scenarios.PATCHED)


class Permissions(unittest.TestCase):
    def test_read_only_directory(self):
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        os.chmod(drive.file("DOS"), 0o555)
        self.addCleanup(os.chmod, drive.file("DOS"), 0o755)
        status, out = run(drive)
        self.assertEqual(status, 0)
        self.assertEqual(scenarios.masked(out), BANNER + BACKING_UP + report(b"Path/File access error"))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_read_only_backup_longer_than_one_byte(self):
        drive = Drive({EXE: scenarios.UNPATCHED, scenarios.BAK: b"old backup"},
                      read_only=(scenarios.BAK,))
        self.addCleanup(drive.remove)
        status, out = run(drive)
        self.assertIn(scenarios.BACKUP_EXISTS, out)
        self.assertEqual(drive.read(scenarios.BAK), b"old backup")

    def test_file_locked_by_another_process(self):
        import fcntl
        cases = [  # the lock another process holds, the output
            # A writer's: not even found while it is held.
            (fcntl.LOCK_EX, "rb+", BANNER + NOT_FOUND + PROMPT + b"\r\n" + NOT_FOUND + PROMPT
             + report(b"Input past end of file")),
            # A reader's: read and backed up, but not written.
            (fcntl.LOCK_SH, "rb", BANNER + BACKED_UP + report(b"Path/File access error")),
        ]
        for lock, mode, expected in cases:
            with self.subTest(mode):
                drive = Drive({EXE: scenarios.UNPATCHED, "_RE$ULT_.$$$": b""})
                self.addCleanup(drive.remove)
                with open(drive.file(EXE), mode) as held:
                    fcntl.lockf(held, lock)
                    status, out = run(drive, b"\r")
                    self.assertEqual(scenarios.masked(out), expected)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


if __name__ == "__main__":
    unittest.main()
