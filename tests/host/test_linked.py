"""The korvcmd beside korvanus, which korvanus runs in a child of its own
instead of starting its file anew: the run is the same as with any copy of
korvcmd, which is exec'd, down to the state the interpreter starts in
(arguments, environment, folder, descriptors, signals, terminal modes,
standard streams), written down by the probe build's korvcmd
(probe/process_state.cpp). Any other file is exec'd."""
import fcntl
import itertools
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from hostrun import KORVANUS, KORVCMD, Drive, environment, run_full, unprivileged, run_ended
from pty_session import Session
import scenarios

PROBE_DIR = os.environ.get("PROBE_DIR")
NO_CLONE3 = os.environ.get("NO_CLONE3")
NO_CLOSE_RANGE = os.environ.get("NO_CLOSE_RANGE")


def folder_of_programs(test, *programs, mode=0o755):
    """A folder of its own, which the unprivileged user may reach, holding
    copies of the programs."""
    folder = tempfile.mkdtemp(prefix="korvanus-linked-")
    test.addCleanup(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    for program in programs:
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, copy)
        os.chmod(copy, mode)
    return folder


def files_of(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class EveryScenario(unittest.TestCase):
    def test_the_same_run_as_with_a_copy_that_is_execd(self):
        # KORVCMD lives beside KORVANUS: run in a child; its copy elsewhere is exec'd.
        copy = os.path.join(folder_of_programs(self, KORVCMD), "korvcmd")
        self.assertTrue(os.path.samefile(os.path.dirname(KORVANUS), os.path.dirname(KORVCMD)))
        for s in scenarios.SCENARIOS:
            if s.interpreter_missing or s.interpreter_silent:
                continue
            with self.subTest(s.name):
                ends = []
                for comspec in (KORVCMD, copy):
                    drive = Drive(s.files, s.read_only)
                    self.addCleanup(drive.remove)
                    result = run_full(drive, s.stdin, environment(comspec, s.version))
                    ends.append((result.returncode, scenarios.masked(result.stdout),
                                 result.stderr.replace(drive.path.encode(), b"<drive>"),
                                 files_of(drive.path)))
                self.assertEqual(ends[0][1], s.output)
                self.assertEqual(ends[0], ends[1])


def end(process):
    """Kills what is left of a run started in a session of its own."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.communicate()


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return f.read().split()


def interpreter_running(pid):
    """Whether a child of pid (korvanus) is the interpreter by now, its name
    no longer korvanus's: exec'd, or named in the child that runs it.
    posix_spawn's child before its exec would stop alone, its parent
    waiting on it unstoppably."""
    for child in children_of(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() != "korvanus":
                    return True
        except FileNotFoundError:
            pass
    return False


def drain(fd, process):
    """Reads what is written to fd until the process has ended."""
    while process.poll() is None:
        if select.select([fd], [], [], 0.1)[0]:
            os.read(fd, 65536)


class ChangedAfterTheStart(unittest.TestCase):
    """The korvcmd beside korvanus, changed while the run waits for the
    drive's lock (after the start, before the first command): what the file
    holds then runs, not the code linked in."""

    def test_the_file_as_it_is_now_runs(self):
        def in_place(path, script):
            with open(path, "r+b") as f:  # the same inode
                f.truncate(0)
                f.write(script)

        def renamed(path, script):
            with open(path + ".new", "wb") as f:
                f.write(script)
            os.chmod(path + ".new", 0o755)
            os.rename(path + ".new", path)

        for name, change in (("written in place", in_place), ("replaced by a rename", renamed)):
            with self.subTest(name):
                folder = folder_of_programs(self, KORVANUS, KORVCMD)
                real = os.path.join(folder_of_programs(self, KORVCMD), "korvcmd")
                drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
                self.addCleanup(drive.remove)
                ran = drive.file("ran.txt")
                script = f'#!/bin/sh\necho script >> "{ran}"\nexec "{real}" "$@"\n'.encode()
                holder = os.open(drive.path, os.O_RDONLY)
                self.addCleanup(os.close, holder)
                fcntl.flock(holder, fcntl.LOCK_EX)
                env = environment(None, KORVANUS_LOCK_WAIT="30")
                del env["COMSPEC"]  # the korvcmd beside korvanus
                process = subprocess.Popen(unprivileged([os.path.join(folder, "korvanus")]),
                                           cwd=drive.path, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           start_new_session=True)
                self.addCleanup(end, process)
                self.assertIn(b"waiting for another run", process.stderr.readline())
                change(os.path.join(folder, "korvcmd"), script)
                fcntl.flock(holder, fcntl.LOCK_UN)
                out, _ = process.communicate(timeout=30)
                self.assertIn(b"Program has been successfully patched.", out)
                with open(ran) as f:
                    self.assertEqual(f.read(), "script\n" * 3)  # VER, COPY, DEL


@unittest.skipUnless(PROBE_DIR, "PROBE_DIR not set")
class ProbedStart(unittest.TestCase):
    def setUp(self):
        probe = [os.path.join(PROBE_DIR, p) for p in ("korvanus", "korvcmd")]
        self.folder = folder_of_programs(self, *probe)  # korvcmd beside korvanus
        self.korvanus = os.path.join(self.folder, "korvanus")
        self.bundled = os.path.join(self.folder, "korvcmd")
        self.elsewhere = folder_of_programs(self, probe[1])  # a copy of it
        self.copy = os.path.join(self.elsewhere, "korvcmd")
        self.names = [self.folder, self.elsewhere]
        # Where clone3 is refused, the child is forked and its caught
        # signals are put back one by one; where close_range is, the child
        # cannot close descriptors as an exec does, and execs the file.
        self.wrappers = [("", [], True)]
        for program, kernel, in_child in ((NO_CLONE3, " without clone3", True),
                                          (NO_CLOSE_RANGE, " without close_range", False)):
            if program:
                wrapper = folder_of_programs(self, program)
                self.wrappers.append((kernel, [os.path.join(wrapper, os.path.basename(program))],
                                      in_child))

    def another_folder(self):
        folder = folder_of_programs(self)
        self.names.append(folder)
        return folder

    def probe(self, comspec, drive_files=None, before=None, wrapper=(), korvanus=None,
              pass_fds=(), **extra):
        """Runs the probe's korvanus (or another) on a fresh drive; returns
        the completed run, what the interpreter's starts wrote down (the
        folders of the programs and the drive masked) and which image each
        start was. COMSPEC None: the korvcmd beside korvanus."""
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        for name, make in (drive_files or {}).items():
            make(drive.file(name))
        report = drive.file("probe.txt")
        env = environment(comspec(drive) if callable(comspec) else comspec,
                          KORVCMD_PROBE=report, **extra)
        if comspec is None:
            del env["COMSPEC"]
        result = run_ended(unprivileged([*wrapper, korvanus or self.korvanus]), 30, input=b"",
                           cwd=drive.path, env=env, preexec_fn=before, pass_fds=pass_fds)
        text = ""
        if os.path.exists(report):
            with open(report) as f:
                text = f.read()
        images = re.findall(r"^exe (.*)$", text, re.M)
        text = re.sub(r"^exe .*\n", "", text, flags=re.M)
        text = re.sub(r"(pipe|socket):\[\d+\]", r"\1:[N]", text)
        for name in sorted([drive.path] + self.names, key=len, reverse=True):
            text = text.replace(name, "<folder>")
        return result, text, images

    def test_the_interpreter_starts_as_an_execd_copy_does(self):
        def hard_link(path):
            os.link(self.bundled, path)

        def copied(path):
            shutil.copy(self.copy, path)
            os.chmod(path, 0o755)

        linked_folder = self.another_folder()
        os.link(self.bundled, os.path.join(linked_folder, "korvcmd"))
        cases = [  # name, COMSPEC in a child, the same exec'd, more of the environment
            ("host path", self.bundled, self.copy, {}),
            ("hard link", os.path.join(linked_folder, "korvcmd"), self.copy, {}),
            ("bare name on PATH", "korvcmd", "korvcmd", {"PATH": (self.folder, self.elsewhere)}),
            # Started through its descriptor, which stays open for it.
            ("DOS name", ("C:\\KORVCMD", {"KORVCMD": hard_link}),
             ("C:\\KORVCMD", {"KORVCMD": copied}), {}),
        ]

        # Run from a process that ignores one signal and blocks another:
        # the interpreter gets both so, as an exec leaves them.
        def before():
            signal.signal(signal.SIGWINCH, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        for (name, child, execd, extra), (kernel, wrapper, in_child) in itertools.product(
                cases, self.wrappers):
            with self.subTest(name + kernel):
                reports = []
                for comspec, image, index in ((child, self.korvanus if in_child else None, 0),
                                              (execd, None, 1)):
                    files = {}
                    if isinstance(comspec, tuple):
                        comspec, files = comspec
                    more = {k: v[index] if isinstance(v, tuple) else v for k, v in extra.items()}
                    result, text, images = self.probe(comspec, files, before, wrapper, **more)
                    self.assertEqual(scenarios.masked(result.stdout), scenarios.BANNER +
                                     scenarios.BACKED_UP + scenarios.SUCCESS)
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(len(images), 3, text)  # VER, COPY, DEL
                    if image is not None:
                        self.assertEqual(images, [image] * 3)
                    else:
                        self.assertNotIn(self.korvanus, images)
                    reports.append(text)
                self.assertEqual(reports[0], reports[1])
                self.assertIn("SigCgt:\t0000000000000000", reports[0])  # caught: none
                self.assertIn(f"SigBlk:\t{1 << (signal.SIGUSR1 - 1):016x}", reports[0])

    def test_a_descriptor_korvanus_inherited_is_the_interpreters_too(self):
        # As an exec leaves it open.
        kept = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, kept)
        reports = []
        for comspec in (self.bundled, self.copy):
            result, text, images = self.probe(comspec, pass_fds=(kept,))
            self.assertEqual(len(images), 3, text)
            reports.append(text)
        self.assertEqual(reports[0], reports[1])
        self.assertIn(f"fd {kept} /dev/null", reports[0])

    def test_another_file_is_execd(self):
        # A script that execs the very korvcmd beside korvanus: the script is
        # exec'd, and it execs korvcmd's own file.
        def script(path):
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho script >> ran.txt\nexec "{self.bundled}" "$@"\n')
            os.chmod(path, 0o755)
        cases = [  # name, COMSPEC, its files on the drive, the image each start is
            ("a copy", self.copy, {}, self.copy),
            ("a script", lambda drive: drive.file("shell.sh"), {"shell.sh": script}, self.bundled),
        ]
        for name, comspec, files, image in cases:
            with self.subTest(name):
                result, text, images = self.probe(comspec, files)
                self.assertIn(b"Program has been successfully patched.", result.stdout)
                self.assertEqual(images, [image] * 3)

    def test_only_the_korvcmd_of_this_build_runs_in_a_child(self):
        # Whatever is named korvcmd beside korvanus at the start: only the
        # file that carries this build's token in its note runs in a child
        # (its image korvanus); any other is exec'd.
        def other_build(path):
            # The same program from other code: its note's token differs.
            with open(self.bundled, "rb") as f:
                image = bytearray(f.read())
            note = image.find(b"KORVCMD\0", 0, 4096)
            self.assertGreater(note, 0)
            image[note + 8] ^= 0xFF
            with open(path, "wb") as f:
                f.write(image)

        def script(path):
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho script >> "{path}.ran"\nexec "{self.copy}" "$@"\n')

        def with_capability(path):
            # An exec would give it a capability (raw sockets) that a child
            # of korvanus lacks.
            shutil.copy(self.bundled, path)
            capability = ((0x02000001).to_bytes(4, "little") + (1 << 13).to_bytes(4, "little")
                          + bytes(12))
            try:
                os.setxattr(path, "security.capability", capability)
            except OSError as error:
                self.skipTest(f"no file capabilities here: {error}")

        cases = [  # name, what is put there, the image of each start, the script's runs
            ("this build's korvcmd", lambda path: shutil.copy(self.bundled, path), "korvanus", 0),
            ("this build's korvcmd with a file capability", with_capability, "korvcmd", 0),
            ("a script that runs it", script, self.copy, 3),
            ("a korvcmd of another build", other_build, "korvcmd", 0),
            ("korvanus itself", lambda path: shutil.copy(self.korvanus, path), None, 0),
        ]
        for name, make, image, runs in cases:
            with self.subTest(name):
                folder = self.another_folder()
                korvanus = os.path.join(folder, "korvanus")
                shutil.copy(self.korvanus, korvanus)
                make(os.path.join(folder, "korvcmd"))
                os.chmod(os.path.join(folder, "korvcmd"), 0o755)
                marker = os.path.join(folder, "korvcmd.ran")  # the script's, who may write it
                open(marker, "w").close()
                os.chmod(marker, 0o666)
                result, text, images = self.probe(None, korvanus=korvanus)
                if image is None:  # korvanus run as korvcmd: no probe, no patch
                    self.assertEqual(images, [])
                    self.assertNotIn(b"successfully patched", result.stdout)
                    continue
                self.assertIn(b"Program has been successfully patched.", result.stdout)
                if "/" not in image:
                    image = os.path.join(folder, image)
                self.assertEqual(images, [image] * 3)  # VER, COPY, DEL
                with open(marker) as f:
                    self.assertEqual(f.read(), "script\n" * runs)

    def test_a_file_that_may_not_be_run_is_refused_alike(self):
        stderr = []
        for folder in (self.folder, self.elsewhere):
            os.chmod(os.path.join(folder, "korvcmd"), 0o644)
            result, text, images = self.probe(os.path.join(folder, "korvcmd"))
            self.assertEqual(images, [])
            self.assertEqual(scenarios.masked(result.stdout),
                             scenarios.BANNER + scenarios.report(b"Illegal function call"))
            stderr.append(result.stderr.replace(folder.encode(), b"<folder>"))
        self.assertEqual(stderr[0], stderr[1])
        self.assertIn(b"Permission denied", stderr[0])

    def test_a_stop_signal_stops_the_run_while_the_interpreter_runs(self):
        # Ctrl+Z while a command runs (the interpreter reading a slow
        # floppy, say) stops the whole job, korvanus too, so that the shell
        # takes the terminal back; fg then carries the run on to its end.
        # The interpreter is held on its first start by a FIFO for the
        # probe's report, which nothing reads until the job has stopped.
        for (kernel, wrapper, _), comspec in itertools.product(self.wrappers,
                                                               (None, self.copy)):
            with self.subTest(kernel + (" exec'd" if comspec else " in a child")):
                drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
                self.addCleanup(drive.remove)
                fifo = drive.file("probe.fifo")
                os.mkfifo(fifo)
                os.chmod(fifo, 0o666)
                env = environment(comspec, KORVCMD_PROBE=fifo)
                if comspec is None:
                    del env["COMSPEC"]
                # A process group of its own, as a shell gives a job: one
                # made by setsid would be orphaned, and is never stopped.
                process = subprocess.Popen(unprivileged([*wrapper, self.korvanus]), cwd=drive.path,
                                           env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           process_group=0)
                self.addCleanup(end, process)
                while not interpreter_running(process.pid) and process.poll() is None:
                    time.sleep(0.01)
                os.killpg(process.pid, signal.SIGTSTP)
                stopped = False
                for _ in range(1000):
                    pid, status = os.waitpid(process.pid, os.WUNTRACED | os.WNOHANG)
                    if pid and os.WIFSTOPPED(status):
                        stopped = True
                        break
                    time.sleep(0.01)
                os.killpg(process.pid, signal.SIGCONT)
                reader = os.open(fifo, os.O_RDWR)  # lets every start write its report
                self.addCleanup(os.close, reader)
                drained = threading.Thread(target=drain, args=(reader, process), daemon=True)
                drained.start()
                out, err = process.communicate(timeout=30)
                drained.join()
                self.assertTrue(stopped)
                self.assertEqual(scenarios.masked(out), scenarios.BANNER + scenarios.BACKED_UP +
                                 scenarios.SUCCESS)
                self.assertEqual(err, b"")

    @unittest.skipUnless(shutil.which("tmux"), "tmux is needed for the terminal tests")
    def test_on_a_terminal_it_starts_as_an_execd_copy_does(self):
        reports = []
        for comspec in (self.bundled, self.copy):
            drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
            self.addCleanup(drive.remove)
            report = drive.file("probe.txt")
            session = Session(drive, comspec=comspec, program=self.korvanus,
                              env={"KORVCMD_PROBE": report})
            self.addCleanup(session.close)
            self.assertEqual(session.exit_status(), 0)
            self.assertTrue(session.terminal_mode_kept())
            with open(report) as f:
                text = f.read()
            self.assertEqual(len(re.findall(r"^exe ", text, re.M)), 3)
            # The terminal in the mode the run found it in (stty -g: hex).
            with open(drive.file("stty.before")) as f:
                found = [int(flags, 16) for flags in f.read().split(":")[:4]]
            self.assertEqual(text.count("terminal 0: " + " ".join(map(str, found)) + " cc"), 3,
                             text)
            text = re.sub(r"^exe .*\n", "", text, flags=re.M)
            text = re.sub(r"/dev/pts/\d+", "/dev/pts/N", text)
            text = re.sub(r"^env TMUX.*\n", "", text, flags=re.M)  # each session's own
            for name in sorted([drive.path, self.folder, self.elsewhere], key=len, reverse=True):
                text = text.replace(name, "<folder>")
            reports.append(text)
        self.assertIn("terminal 0: ", reports[0])
        self.assertNotIn("terminal 0: none", reports[0])
        self.assertEqual(reports[0], reports[1])


if __name__ == "__main__":
    unittest.main()
