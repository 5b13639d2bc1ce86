"""Bad input and a hostile machine on the host: every case ends with the
program's own message and exit status 0, and no file is harmed."""
import os
import shutil
import subprocess
import unittest

from hostrun import KORVANUS, KORVCMD, Drive, environment, run, run_full, unprivileged
import scenarios
from scenarios import BACKED_UP, BACKING_UP, BANNER, EXE, NOT_FOUND, PROMPT, report

SUCCESS = scenarios.lines(b"Program has been successfully patched.")


def script(body):
    return ("#!/bin/sh\n" + body + "\n").encode()


class Interpreters(unittest.TestCase):
    """Interpreters and result files that are not what they should be."""

    def run_with(self, interpreter, extra_files=None):
        files = {EXE: scenarios.UNPATCHED, "shell.sh": script(interpreter)}
        files.update(extra_files or {})
        drive = Drive(files)
        self.addCleanup(drive.remove)
        os.chmod(drive.file("shell.sh"), 0o755)
        env = environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD)
        status, out = run(drive, env=env)
        self.assertEqual(status, 0)
        return drive, scenarios.masked(out)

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
                    self.assertTrue(out.startswith(BANNER + b"\x07This does not appear"), out[:300])
                else:
                    self.assertEqual(out, expected)

    def test_result_file_is_a_directory(self):
        drive, out = self.run_with("true", {"_RE$ULT_.$$$/x": b""})
        self.assertEqual(out, BANNER + report(b"Path/File access error"))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_comspec_cases(self):
        drive = Drive({EXE: scenarios.UNPATCHED, "text.com": b"not a program",
                       "junk.com": b"\x7fELF garbage", "dir/x": b""})
        self.addCleanup(drive.remove)
        os.chmod(drive.file("junk.com"), 0o755)
        for name, comspec in [("missing", drive.file("none.com")),
                              ("directory", drive.file("dir")),
                              ("not_executable", drive.file("text.com")),
                              ("not_a_program", drive.file("junk.com")),
                              ("dos_name_missing", "C:\\NONE\\COMMAND.COM")]:
            with self.subTest(name):
                status, out = run(drive, env=environment(comspec))
                self.assertEqual(status, 0)
                self.assertEqual(scenarios.masked(out), BANNER + report(b"Illegal function call"))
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


class BrokenOutput(unittest.TestCase):
    def run_into(self, stdout):
        drive = Drive({EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        result = subprocess.run(unprivileged([KORVANUS]), cwd=drive.path, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, env=environment(),
                                timeout=30, start_new_session=True)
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
        ]
        for files, read_only, line in cases:
            with self.subTest(line):
                drive = Drive(files, read_only)
                self.addCleanup(drive.remove)
                result = run_full(drive)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b" in line No line number in module KORVANUS", result.stdout)
                self.assertEqual(result.stderr.decode(), "korvanus: " + line.format(drive=drive.path) + "\n")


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
        self.assertEqual(out, BANNER + BACKING_UP + b"\x07" + scenarios.lines(
            b"Cannot back up QBASIC.EXE.  Cannot proceed."))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        # The stand-in COPY removes the part of a copy it could not finish.
        self.assertFalse(os.path.exists(drive.file(scenarios.BAK)))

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
        self.assertEqual(out, BANNER + b"\x07" + scenarios.lines(
            b"This does not appear to be MS-DOS Version 6.  Cannot proceed."))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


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
        self.assertIn(b"\x07QBASIC.BAK already exists.\r\n", out)
        self.assertEqual(drive.read(scenarios.BAK), b"old backup")

    def test_file_locked_by_another_process(self):
        import fcntl
        drive = Drive({EXE: scenarios.UNPATCHED, "_RE$ULT_.$$$": b""})
        self.addCleanup(drive.remove)
        with open(drive.file(EXE), "rb+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            status, out = run(drive, b"\r")  # not found while it is held
            self.assertEqual(scenarios.masked(out),
                             BANNER + NOT_FOUND + PROMPT + b"\r\n" + NOT_FOUND + PROMPT
                             + report(b"Input past end of file"))
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


if __name__ == "__main__":
    unittest.main()
