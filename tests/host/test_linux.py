"""The host program as a Linux tool: its command line, its configuration
errors, piped replies in Linux line ends, the install, and the file-system
edges where the host must act as the DOS build does."""
import os
import shutil
import signal as signal_module
import subprocess
import sys
import tempfile
import unittest

from hostrun import (KORVANUS, KORVCMD, Drive, as_root, environment, run, run_ended, run_full,
                     unprivileged)
import scenarios
from scenarios import (BACKED_UP, BACKUP_EXISTS, BAK, BANNER, EXE, NOT_FOUND, PROMPT, RESULT,
                      SUCCESS)

BUILD = os.environ.get("BUILD_DIR")
DOS_PROGRAM = b"MZ\x90\x00" + bytes(60)


def fresh_drive(**extra):
    files = {EXE: scenarios.UNPATCHED}
    files.update(extra)
    return Drive(files)


class CommandLine(unittest.TestCase):
    def assert_untouched(self, drive):
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file(BAK)))
        self.assertFalse(os.path.exists(drive.file(RESULT)))

    def test_options_touch_nothing(self):
        cases = [  # arguments, exit status, what stdout or stderr must hold
            (["-h"], 0, b"Usage: korvanus [DIR]", b""),
            (["--help"], 0, b"Usage: korvanus [DIR]", b""),
            (["/?"], 0, b"Usage: korvanus [DIR]", b""),
            (["--version"], 0, b"korvanus 1.", b""),
            (["--version"], 0, b"\nCopyright 2026 The KORVANUS developers.\nMIT licence", b""),
            (["--help", "--bogus"], 0, b"Usage:", b""),
            (["-x"], 2, b"", b"korvanus: unknown option '-x'\nTry 'korvanus --help' for more information.\n"),
            (["--bogus"], 2, b"", b"unknown option '--bogus'"),
            ([".", "."], 2, b"", b"one folder at most"),
            (["DOS/QBASIC.EXE"], 2, b"", b"korvanus: 'DOS/QBASIC.EXE': Not a directory\n"),
            (["no-such-folder"], 2, b"", b"korvanus: 'no-such-folder': No such file or directory\n"),
            (["-"], 2, b"", b"korvanus: '-': No such file or directory\n"),  # a folder's name, as in GNU tools
            (["--check", "--undo"], 2, b"", b"--check and --undo exclude each other"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                result = run_full(drive, args=args)
                self.assertEqual(result.returncode, status)
                self.assertIn(out, result.stdout)
                self.assertIn(err, result.stderr)
                if status == 2:
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr.count(b"\n"), 2, "a usage error is two lines")
                self.assert_untouched(drive)

    def test_korvcmd_options(self):
        cases = [  # arguments, exit status, what stdout or stderr must hold
            (["-h"], 0, b"Usage: korvcmd", b""),
            (["--help"], 0, b"Usage: korvcmd", b""),
            (["--version"], 0, b"korvcmd 1.", b""),
            (["--version"], 0, b"\nCopyright 2026 The KORVANUS developers.\nMIT licence", b""),
            (["/C VER"], 0, b"\r\nMS-DOS Version 6.00\r\n", b""),
            (["/c", "ver"], 0, b"\r\nMS-DOS Version 6.00\r\n", b""),  # as a shell splits it
            (["/CVER"], 0, b"\r\nMS-DOS Version 6.00\r\n", b""),  # no blank needed, as in DOS
            (["/CX"], 0, b"Bad command or file name\r\n", b""),  # a command of one letter
            (["/C DEL Q:\\NONE"], 0, b"File not found\r\n", b""),  # a drive of no folder
            ([], 2, b"", b"korvcmd: no command given"),
            (["-x"], 2, b"", b"korvcmd: unknown option '-x'\nTry 'korvcmd --help' for more information.\n"),
            (["VER"], 2, b"", b"korvcmd: expected /C and a command, not 'VER'"),
            (["XC VER"], 2, b"", b"korvcmd: expected /C and a command, not 'XC VER'"),
            (["/B VER"], 2, b"", b"korvcmd: expected /C and a command, not '/B VER'"),
            (["-"], 2, b"", b"korvcmd: expected /C and a command, not '-'"),  # no option
            (["/C"], 2, b"", b"korvcmd: no command after /C"),
            (["/C  "], 2, b"", b"korvcmd: no command after /C"),
        ]
        # Standard input a file that is no part of what it says.
        typed = tempfile.TemporaryFile()
        self.addCleanup(typed.close)
        typed.write(b"typed ahead\n")
        for args, status, out, err in cases:
            with self.subTest(args):
                typed.seek(0)
                result = subprocess.run([KORVCMD, *args], stdin=typed, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment())
                self.assertEqual(result.returncode, status)
                self.assertIn(out, result.stdout)
                self.assertIn(err, result.stderr)
                if not err:
                    self.assertEqual(result.stderr, b"")
                if status == 2:
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr.count(b"\n"), 2, "a usage error is two lines")

    def test_an_answer_that_standard_output_does_not_take_is_an_error(self):
        # As GNU tools do: a full disk, or no standard output at all.
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        cases = [  # program, arguments, standard output, the reason on stderr
            (KORVANUS, ["--help"], full, b"No space left on device"),
            (KORVANUS, ["--version"], full, b"No space left on device"),
            (KORVANUS, ["--check"], full, b"No space left on device"),
            (KORVANUS, ["--check"], None, b"Bad file descriptor"),
            (KORVCMD, ["--help"], full, b"No space left on device"),
            (KORVCMD, ["--version"], None, b"Bad file descriptor"),
        ]
        for program, args, stdout, why in cases:
            with self.subTest(program=os.path.basename(program), args=args, closed=stdout is None):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                result = subprocess.run(
                    [program, *args], cwd=drive.path, stdin=subprocess.DEVNULL,
                    stdout=stdout if stdout else subprocess.DEVNULL, stderr=subprocess.PIPE,
                    env=environment(), timeout=30,
                    **({} if stdout else {"preexec_fn": lambda: os.close(1)}))
                self.assertEqual(result.returncode, 2, result.stderr)
                name = os.path.basename(program).encode()
                self.assertEqual(result.stderr, name + b": write error on standard output: " + why + b"\n")
                self.assert_untouched(drive)

    def test_sample_tool_help_is_whole(self):
        tool = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "make_sample.py")
        result = subprocess.run([sys.executable, tool, "--help"], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, COLUMNS="80"), check=True)
        description = result.stdout.split("\n\n")[1]
        self.assertTrue(description.endswith("."), description)
        for line in result.stdout.splitlines():
            self.assertLessEqual(len(line), 80)

    def test_korvcmd_drive_map_and_words(self):
        # As its manual says: 2 for a malformed drive map, and nothing done.
        drive = Drive({})
        self.addCleanup(drive.remove)
        result = run_ended([KORVCMD, "/C VER >OUT.TXT"], cwd=drive.path, stdin=subprocess.DEVNULL,
                           env=environment(KORVANUS_DRIVES="D"))
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        self.assertEqual(result.stderr, b"korvcmd: KORVANUS_DRIVES: malformed entry 'D'\n")
        self.assertFalse(os.path.exists(drive.file("OUT.TXT")))
        # The command in words of its own, as a shell passes it unquoted.
        drive.write("A.BIN", b"data")
        result = run_ended([KORVCMD, "/C", "COPY", "A.BIN", "B.BIN"], cwd=drive.path,
                           stdin=subprocess.DEVNULL, env=environment())
        self.assertEqual(result.stdout, b"        1 file(s) copied\r\n")
        self.assertEqual(result.stderr, b"", "a copy to a new file is no refusal to name")
        self.assertEqual(drive.read("B.BIN"), b"data")
        # A new file named in code page 437 gets the same letters in UTF-8.
        result = run_ended([KORVCMD, b"/C COPY A.BIN \x80\x90T\x82.BIN"], cwd=drive.path,
                           stdin=subprocess.DEVNULL, env=environment())
        self.assertEqual(result.stdout, b"        1 file(s) copied\r\n")
        self.assertEqual(drive.read("\u00c7\u00c9T\u00e9.BIN"), b"data")
        # A copy over a longer file replaces what it held, as the redirection does.
        drive.write("B.BIN", b"x" * 1000)
        result = run_ended([KORVCMD, "/C COPY A.BIN B.BIN"], cwd=drive.path,
                           stdin=subprocess.DEVNULL, env=environment())
        self.assertEqual(result.stdout, b"        1 file(s) copied\r\n")
        self.assertEqual(drive.read("B.BIN"), b"data")
        # A redirection replaces what the file held.
        drive.write("OUT.TXT", b"x" * 1000)
        result = run_ended([KORVCMD, "/C VER >OUT.TXT"], cwd=drive.path, stdin=subprocess.DEVNULL,
                           env=environment())
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertEqual(drive.read("OUT.TXT"), b"\r\nMS-DOS Version 6.00\r\n\r\n")

    def test_korvcmd_in_a_folder_removed_meanwhile(self):
        # Drive C: is the current directory, one no longer there too: VER
        # still answers, and no file can be made in it.
        folder = tempfile.mkdtemp(prefix="korvanus-gone-")
        self.addCleanup(shutil.rmtree, folder, True)
        for command, out in (("/C VER", b"\r\nMS-DOS Version 6.00\r\n\r\n"),
                             ("/C VER >X", b"File creation error\r\n")):
            with self.subTest(command):
                os.makedirs(folder, exist_ok=True)
                result = run_ended(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" "$3"', "sh",
                                    folder, KORVCMD, command], 10, stdin=subprocess.DEVNULL,
                                   env=environment())
                self.assertEqual((result.returncode, result.stdout), (0, out))

    def test_a_run_started_with_standard_input_closed(self):
        # Its first descriptor, the drive folder's, is then 0: still a folder
        # to read, lock and look in.
        drive = fresh_drive()
        self.addCleanup(drive.remove)
        result = subprocess.run(unprivileged([KORVANUS]), cwd=drive.path, stdin=None,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                                env=environment(), preexec_fn=lambda: os.close(0))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, BANNER + BACKED_UP + SUCCESS, b""))
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)

    def test_dir_serves_as_drive_c_from_elsewhere(self):
        drive = fresh_drive()
        elsewhere = tempfile.mkdtemp(prefix="korvanus-cwd-")
        os.chmod(elsewhere, 0o777)
        self.addCleanup(drive.remove)
        self.addCleanup(shutil.rmtree, elsewhere)
        result = run_full(drive, args=[drive.path], cwd=elsewhere)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_letters_on_the_drive_folder_itself(self):
        # One folder under three letters, one through a link: locked once,
        # so the run does not wait for itself.
        drive = fresh_drive()
        self.addCleanup(drive.remove)
        link = drive.path + ".link"
        os.symlink(drive.path, link)
        self.addCleanup(os.remove, link)
        env = environment(KORVANUS_DRIVES=f"D={drive.path};E={link}", KORVANUS_LOCK_WAIT="1")
        result = run_full(drive, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)

    def test_malformed_drive_map_is_an_error(self):
        for value in ("garbage", "DD=/tmp", "C=/tmp", "=/tmp", "D=", "D=/tmp;D=/srv", "1=/tmp",
                      "@=/tmp", "[=/tmp"):
            with self.subTest(value):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                result = run_full(drive, env=environment(KORVANUS_DRIVES=value))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                bad = value.split(";")[-1] if value.count(";") else value
                self.assertIn(f"KORVANUS_DRIVES: malformed entry '{bad}'".encode(), result.stderr)
                self.assert_untouched(drive)
        drive = fresh_drive()
        self.addCleanup(drive.remove)
        result = run_full(drive, env=environment(KORVANUS_DRIVES=";A=/tmp;z=/tmp;"))
        self.assertEqual(result.stdout, BANNER + BACKED_UP + SUCCESS)
        drive = fresh_drive()  # a folder of one character is a folder
        self.addCleanup(drive.remove)
        result = run_full(drive, env=environment(KORVANUS_DRIVES="D=/"))
        self.assertEqual((result.returncode, result.stdout), (0, BANNER + BACKED_UP + SUCCESS))


class PipedReplies(unittest.TestCase):
    def test_line_ends(self):
        typed = PROMPT + b"C:\\QB\r\n"
        found = BANNER + NOT_FOUND + typed + BACKED_UP + SUCCESS
        cases = [  # standard input, output
            (b"C:\\QB\n", found),
            (b"C:\\QB\r\n", found),
            (b"C:\\QB\r", found),
            (b"\nC:\\QB\n", BANNER + NOT_FOUND + PROMPT + b"\r\n" + NOT_FOUND + typed
             + BACKED_UP + SUCCESS),
            (b"C:\\QB\r\n\r\n", found),
        ]
        for stdin, expected in cases:
            with self.subTest(stdin):
                drive = Drive({"QB/QBASIC.EXE": scenarios.UNPATCHED})
                self.addCleanup(drive.remove)
                status, out = run(drive, stdin)
                self.assertEqual(status, 0)
                self.assertEqual(out, expected)
                self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_a_reply_of_the_longest_length(self):
        # The backslash that joins it to QBASIC.EXE still has its place.
        reply = b"C:\\QB" + b"\\." * 2045
        self.assertEqual(len(reply), 4095)  # the longest reply the host takes
        drive = Drive({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        status, out = run(drive, reply + b"\n")
        self.assertEqual((status, out[-len(BACKED_UP + SUCCESS):]), (0, BACKED_UP + SUCCESS))
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_a_reply_relative_to_its_drive(self):
        # "C:QB" is QB in C:'s current directory, its root.
        drive = Drive({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        status, out = run(drive, b"C:QB\n")
        self.assertEqual((status, out), (0, BANNER + NOT_FOUND + PROMPT + b"C:QB\r\n" + BACKED_UP + SUCCESS))
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)


class Interpreter(unittest.TestCase):
    def test_comspec_forms(self):
        path_folder = tempfile.mkdtemp(prefix="korvanus-path-")
        self.addCleanup(shutil.rmtree, path_folder)
        shutil.copy(KORVCMD, os.path.join(path_folder, "korvcmd"))
        os.chmod(path_folder, 0o755)
        cases = [  # COMSPEC, PATH, a copy in C:\, patched
            ("korvcmd", path_folder, False, True),         # a bare name on PATH
            ("korvcmd", f"/nonexistent:/also/not:{path_folder}", False, True),  # its last entry
            ("korvcmd", f"/nonexistent:{path_folder}:/also/not", False, True),
            ("korvcmd", "/nonexistent", True, True),       # else in the current directory
            (KORVCMD, "/nonexistent", False, True),        # a host path as given
            ("C:\\KORVCMD", "/nonexistent", True, True),   # a DOS name through the drives
            ("korvcmd", "/nonexistent", False, False),     # nowhere to be found
        ]
        for comspec, path, copy, patched in cases:
            with self.subTest(comspec=comspec, path=path, copy=copy):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                if copy:
                    shutil.copy(KORVCMD, drive.file("KORVCMD"))
                env = environment(comspec)
                env["PATH"] = path
                result = run_full(drive, env=env)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(drive.read(EXE) == scenarios.PATCHED, patched)
                if not patched:
                    self.assertEqual(scenarios.masked(result.stdout),
                                     BANNER + scenarios.report(b"Illegal function call"))
                    self.assertIn(b"korvanus: cannot start the command interpreter", result.stderr)

    def test_only_comspec_names_the_interpreter(self):
        # Names that differ from COMSPEC in their first letter or only in
        # their end, each before it in the environment.
        drive = fresh_drive()
        self.addCleanup(drive.remove)
        env = {"XOMSPEC": "/nonexistent", "COMSPECX": "/nonexistent", **environment()}
        result = run_full(drive, env=env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, BANNER + BACKED_UP + SUCCESS, b""))

    def test_the_interpreter_not_started_is_named_by_one_path(self):
        # A folder of "/" or one given with its slash joins without "//".
        empty = tempfile.mkdtemp(prefix="korvanus-empty-")
        self.addCleanup(shutil.rmtree, empty)
        os.chmod(empty, 0o755)
        cases = [  # COMSPEC, KORVANUS_DRIVES, the path named
            ("/nonexistent", "", "/nonexistent"),
            ("/nonexistent/shell", "", "/nonexistent/shell"),
            ("D:\\NOPE", "D=/", "/NOPE"),
            ("D:\\NOPE", f"D={empty}/", f"{empty}/NOPE"),
        ]
        for comspec, drives, named in cases:
            with self.subTest(comspec=comspec, drives=drives):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                result = run_full(drive, env=environment(comspec, KORVANUS_DRIVES=drives))
                self.assertEqual(result.stderr, b"korvanus: cannot start the command interpreter "
                                 + named.encode() + b": No such file or directory\n")

    def test_the_interpreter_starts_with_the_default_signal_actions(self):
        # The run ignores Ctrl+C, closed pipes and the file-size limit's
        # signal for itself only: an interpreter gets them as the system has them.
        drive = fresh_drive(**{"shell.sh": b'#!/bin/sh\ngrep SigIgn /proc/self/status >> ignored.txt\n'
                                           b'exec "$KORVCMD_REAL" "$@"\n'})
        self.addCleanup(drive.remove)
        os.chmod(drive.file("shell.sh"), 0o755)
        result = run_full(drive, env=environment(drive.file("shell.sh"), KORVCMD_REAL=KORVCMD))
        self.assertEqual(result.stdout, BANNER + BACKED_UP + SUCCESS)
        masks = [int(line.split()[1], 16) for line in drive.read("ignored.txt").decode().splitlines()]
        self.assertEqual(len(masks), 3)  # VER, COPY, DEL
        for signal in (signal_module.SIGINT, signal_module.SIGPIPE, signal_module.SIGXFSZ):
            self.assertEqual([m & (1 << (signal - 1)) for m in masks], [0, 0, 0], signal.name)

    def test_a_run_started_with_the_end_of_children_ignored(self):
        # SIGCHLD ignored by whoever started the run: every interpreter's
        # end is then reaped by the system, so there is none to wait for,
        # and none is said to have been ended by a signal.
        def ignore_child_ends():
            signal_module.signal(signal_module.SIGCHLD, signal_module.SIG_IGN)

        for name, comspec in (("linked in", None), ("exec'd", "shell.sh")):
            with self.subTest(name):
                drive = fresh_drive(**{"shell.sh": b'#!/bin/sh\nexec "$KORVCMD_REAL" "$@"\n'})
                self.addCleanup(drive.remove)
                os.chmod(drive.file("shell.sh"), 0o755)
                env = environment(comspec and drive.file(comspec), KORVCMD_REAL=KORVCMD)
                result = run_ended(unprivileged([KORVANUS]), 30, input=b"", cwd=drive.path,
                                   env=env, preexec_fn=ignore_child_ends)
                self.assertEqual((result.stdout, result.stderr), (BANNER + BACKED_UP + SUCCESS, b""))
                self.assertEqual(drive.read(EXE), scenarios.PATCHED)

    def test_why_an_interpreter_did_not_start(self):
        # Not executable: an MS-DOS program by its first bytes or its name,
        # else the system's reason.
        cases = [("PROG", DOS_PROGRAM, b"it is an MS-DOS program"),
                 ("REVERSE", b"ZM" + DOS_PROGRAM[2:], b"it is an MS-DOS program"),
                 ("TOOL.EXE", b"plain text", b"it is an MS-DOS program"),
                 ("PLAIN", b"plain text", b"Permission denied")]
        for name, data, why in cases:
            with self.subTest(name):
                drive = fresh_drive(**{name: data})
                self.addCleanup(drive.remove)
                os.chmod(drive.file(name), 0o644)
                result = run_full(drive, env=environment(drive.file(name)))
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(b"cannot start the command interpreter", result.stderr)
                self.assertIn(why, result.stderr)

    def test_a_dos_program_as_interpreter_is_named_on_stderr(self):
        drive = fresh_drive(**{"COMMAND.COM": DOS_PROGRAM})
        self.addCleanup(drive.remove)
        result = run_full(drive, env=environment("\\COMMAND.COM"))
        self.assertEqual(scenarios.masked(result.stdout),
                         BANNER + scenarios.report(b"Illegal function call"))
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertIn(b"COMMAND.COM: it is an MS-DOS program, which cannot run here;"
                      b" set COMSPEC to korvcmd", result.stderr)


@unittest.skipUnless(BUILD, "BUILD_DIR not set")
class Installed(unittest.TestCase):
    """Installed as users install it, run with nothing in the environment
    from a drive folder whose COMMAND.COM is a DOS program."""

    def test_installed_program_patches_with_nothing_set(self):
        prefix = tempfile.mkdtemp(prefix="korvanus prefix ")
        self.addCleanup(shutil.rmtree, prefix)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        drive = fresh_drive(**{"COMMAND.COM": DOS_PROGRAM})
        self.addCleanup(drive.remove)
        result = run_ended([os.path.join(prefix, "bin", "korvanus")], cwd=drive.path,
                           stdin=subprocess.DEVNULL, env={})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read("COMMAND.COM"), DOS_PROGRAM)


class FileSystemEdges(unittest.TestCase):
    def test_very_large_backups_are_present(self):
        for length in (2**31, 2**32, 2**32 + 1):
            with self.subTest(length):
                drive = fresh_drive()
                self.addCleanup(drive.remove)
                with open(drive.file(BAK), "wb") as f:
                    f.truncate(length)  # sparse: no room taken
                status, out = run(drive)
                self.assertEqual(out, BANNER + BACKUP_EXISTS)
                self.assertEqual(os.path.getsize(drive.file(BAK)), length)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    @unittest.skipUnless(as_root() and shutil.which("unshare"), "needs root and unshare for a bind mount")
    def test_present_backup_on_a_read_only_mount_is_refused(self):
        # Drive D: is the read-only mount; C:, where the result file goes, is not.
        medium = Drive({EXE: scenarios.UNPATCHED, BAK: b"xx"})
        drive = Drive({})
        self.addCleanup(medium.remove)
        self.addCleanup(drive.remove)
        env = environment(KORVANUS_DRIVES=f"D={medium.path}")
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" || exit 97; '
                  'cd "$2" && exec "$3" --reuid=65534 --regid=65534 --clear-groups "$4"')
        result = run_ended(["unshare", "--mount", "sh", "-c", script, "sh", medium.path,
                            drive.path, shutil.which("setpriv"), KORVANUS],
                           input=b"D:\\DOS\r", env=env)
        if result.returncode == 97:
            self.skipTest("this machine refuses a read-only bind mount: "
                          + result.stderr.decode(errors="replace").strip())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, BANNER + NOT_FOUND + PROMPT + b"D:\\DOS\r\n" + BACKUP_EXISTS)
        self.assertEqual(medium.read(BAK), b"xx")
        self.assertEqual(medium.read(EXE), scenarios.UNPATCHED)


if __name__ == "__main__":
    unittest.main()
