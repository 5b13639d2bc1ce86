"""The host's own world, where DOS never was: links out of the drive, FIFOs
and devices under DOS names, a second run at the same time, an answer left
from before, power loss between two writes, settings. In every case nothing
outside the drive folder changes and the original survives in QBASIC.EXE or
QBASIC.BAK."""
import os
import fcntl
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from hostrun import KORVANUS, KORVCMD, Drive, as_root, environment, reachable, unprivileged
import scenarios
from scenarios import (BACKED_UP, BACKING_UP, BACKUP_EXISTS, BAK, BANNER, CANNOT_BACK_UP, EXE,
                      NOT_FOUND, PROMPT, RESULT, SUCCESS, lines, report)

NOT_THERE = BANNER + NOT_FOUND + PROMPT + report(b"Input past end of file")
ACCESS = report(b"Path/File access error")
PRLIMIT = shutil.which("prlimit")
FILE_SIZE_LIMIT = 16 * 1024 * 1024  # a run that writes without bound stops here
# Runs a program where openat2 answers ENOSYS, as on kernels before 5.6.
NO_OPENAT2 = reachable(os.environ["NO_OPENAT2"]) if os.environ.get("NO_OPENAT2") else None


def command(program=KORVANUS, *args, openat2=True):
    bounded = [PRLIMIT, f"--fsize={FILE_SIZE_LIMIT}"] if PRLIMIT else []
    without = [] if openat2 else [NO_OPENAT2]
    return unprivileged(bounded + without + [program, *args])


STARTED = []  # every run started, ended by the test's cleanup


def end_started():
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            os.killpg(process.pid, 9)
        process.communicate()


def start(drive, env=None, stdin=b"", args=(), openat2=True, prefix=()):
    process = subprocess.Popen([*prefix, *command(KORVANUS, *args, openat2=openat2)], cwd=drive.path,
                               stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env or environment(), start_new_session=True)
    process.input = stdin
    STARTED.append(process)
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


def run(drive, env=None, stdin=b"", args=(), openat2=True, prefix=()):
    return finish(start(drive, env, stdin, args, openat2, prefix))


STRACE = shutil.which("strace")
# Every openat held up a little, so that a rename between the look at a
# name and its open falls in the gap nearly every time.
SLOW_OPENS = [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
              "-e", "inject=openat:delay_enter=2000"] if STRACE else []


def korvcmd(drive, line, openat2=True, env=None, slowly=False):
    """korvcmd "/C line" in the drive; the exit status and standard error."""
    result = subprocess.run((SLOW_OPENS if slowly else [])
                            + command(KORVCMD, f"/C {line}", openat2=openat2), cwd=drive.path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=30, env=env or environment())
    return result.returncode, result.stderr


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
        self.addCleanup(end_started)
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

    def wrapped_interpreter(self, body):
        """An environment whose COMSPEC is a script that runs body (sh) and
        then korvcmd with the same arguments."""
        folder = tempfile.mkdtemp(prefix="korvanus-hold-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        script = os.path.join(folder, "interpreter.sh")
        with open(script, "wb") as f:
            f.write(b"#!/bin/sh\n" + body + b'\nexec "$KORVCMD_REAL" "$@"\n')
        os.chmod(script, 0o755)
        return environment(script, KORVCMD_REAL=KORVCMD)

    def assertOriginalSurvives(self, drive, exe=EXE, bak=BAK):
        kept = [name for name in (exe, bak)
                if os.path.isfile(drive.file(name)) and drive.read(name) == scenarios.UNPATCHED]
        self.assertTrue(kept, "no copy of the original is left")


def chain(count):
    """DOS as the first of count links, the last of which leads to REAL/DOS."""
    names = ["DOS"] + [f"L{i}" for i in range(1, count)]
    return {name: following for name, following in zip(names, names[1:] + ["REAL/DOS"])}


VALID_UTF8 = "\xa0\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff".encode()
# A lone continuation, a lead past U+10FFFF, overlong forms, surrogates,
# U+110000, a lead without its continuation, then a "(".
NOT_UTF8 = (b"\x80\xf5\xc1\xbf\xe0\x80\x80\xe0\x9f\xbf\xf0\x8f\xbf\xbf\xed\xa0\x80\xed\xbf\xbf"
            b"\xf4\x90\x80\x80\xc3(")


def no_utf8(data):
    """The bytes in a str of the environment, as Python passes them."""
    return data.decode("utf-8", "surrogateescape")


def escaped(data):
    return b"".join(b"\\x%02x" % b for b in data.rstrip(b"("))


def mount_namespaces():
    """Whether /proc can be unmounted in a mount namespace of the test's own."""
    return bool(shutil.which("unshare")) and subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", "umount -l /proc"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class Links(World):
    """Links found under DOS names, inside and outside the drive."""
    openat2 = True
    prefix = ()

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
            ("backup_inside_by_a_dotted_way", {BAK: "./../SAVE/./OLD.BAK"},
             BANNER + BACKED_UP + SUCCESS,
             {"SAVE/OLD.BAK": scenarios.UNPATCHED, EXE: scenarios.PATCHED}),
            ("backup_inside_by_absolute_path", {BAK: "{drive}/SAVE/OLD.BAK"},
             BANNER + BACKED_UP + SUCCESS,
             {"SAVE/OLD.BAK": scenarios.UNPATCHED, EXE: scenarios.PATCHED}),
            # A link into a folder that is not there: nothing is made on its way.
            ("backup_into_a_missing_folder", {BAK: "{drive}/GONE/OLD.BAK"}, BANNER + BACKING_UP + ACCESS,
             {EXE: scenarios.UNPATCHED, "GONE": None}),
            ("target_outside", {EXE: f"{outside}/QBASIC.EXE"}, NOT_THERE, {}),
            ("target_to_a_device", {EXE: "/dev/zero"}, NOT_THERE, {}),
            ("target_inside", {EXE: "../IMAGES/QB.EXE"}, BANNER + BACKED_UP + SUCCESS,
             {"IMAGES/QB.EXE": scenarios.PATCHED, BAK: scenarios.UNPATCHED}),
            ("target_loop", {EXE: "QBASIC.EXE"}, NOT_THERE, {}),
            ("folder_outside", {"DOS": f"{outside}/DOS"}, NOT_THERE, {}),
            ("folder_inside", {"DOS": "REAL/DOS"}, BANNER + BACKED_UP + SUCCESS,
             {"REAL/DOS/QBASIC.EXE": scenarios.PATCHED, "REAL/DOS/QBASIC.BAK": scenarios.UNPATCHED}),
            # The backup is a new file beneath a link that names the drive by
            # its absolute path.
            ("folder_inside_by_absolute_path", {"DOS": "{drive}/REAL/DOS"},
             BANNER + BACKED_UP + SUCCESS,
             {"REAL/DOS/QBASIC.EXE": scenarios.PATCHED, "REAL/DOS/QBASIC.BAK": scenarios.UNPATCHED}),
            # A folder beside the drive whose name begins with the drive's.
            ("folder_outside_by_a_longer_name", {"DOS": "{drive}REAL/DOS"}, NOT_THERE, {}),
            ("folder_outside_through_the_drive", {"DOS": "{drive}/../" + os.path.basename(outside) + "/DOS"},
             NOT_THERE, {}),
            ("folder_loop", {"DOS": "DOS2", "DOS2": "DOS"}, NOT_THERE, {}),
            # Out by a link whose text ends in "..", which reads as a name.
            ("folder_outside_by_a_link_to_the_parent", {"UP": "..", "DOS": f"UP/{os.path.basename(outside)}/DOS"},
             NOT_THERE, {}),
            # As many links on the way as the kernel follows, and one more.
            ("folder_by_40_links", chain(40), BANNER + BACKED_UP + SUCCESS,
             {"REAL/DOS/QBASIC.EXE": scenarios.PATCHED}),
            ("folder_by_41_links", chain(41), NOT_THERE, {}),
            ("backup_through_a_file", {BAK: "{drive}/KEEP/R.TXT/OLD.BAK"},
             BANNER + BACKING_UP + report(b"Path not found"),
             {EXE: scenarios.UNPATCHED, "KEEP/R.TXT": b"keep"}),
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
                status, out, err = run(drive, openat2=self.openat2, prefix=self.prefix)
                self.assertEqual(status, 0)
                self.assertEqual(scenarios.masked(out), output, err)
                for file, data in after.items():
                    if data is None:
                        self.assertFalse(os.path.lexists(drive.file(file)), file)
                    else:
                        self.assertEqual(drive.read(file), data, file)


@unittest.skipUnless(NO_OPENAT2, "the wrapper without openat2 is not built")
class LinksWithoutOpenat2(Links):
    """The same links on a kernel without openat2: the names are walked."""
    openat2 = False


@unittest.skipUnless(STRACE, "needs strace")
class LinksWhileRenamesRace(Links):
    """openat2 answering EAGAIN, as it does when a rename anywhere on the
    system races a ".." of its lookup: the names are walked instead."""
    prefix = (STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "inject=openat2:error=EAGAIN")


class WalkWithoutProc(World):
    @unittest.skipUnless(NO_OPENAT2 and STRACE, "needs the wrapper without openat2, and strace")
    def test_where_the_root_lies_cannot_be_read(self):
        # Without /proc's answer an absolute link cannot be told inside: it
        # counts as leading outside, and nothing breaks.
        drive = self.drive({"REAL/DOS/QBASIC.EXE": scenarios.UNPATCHED})
        os.symlink(drive.file("REAL/DOS"), drive.file("DOS"))
        drive.give_away()
        result = subprocess.run(
            [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=readlink",
             "-e", "inject=readlink:error=ENOENT", *command(KORVANUS, openat2=False)],
            cwd=drive.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=30, env=environment())
        self.assertEqual(scenarios.masked(result.stdout), NOT_THERE)
        self.assertEqual(drive.read("REAL/DOS/QBASIC.EXE"), scenarios.UNPATCHED)

    def test_a_whole_run_without_proc(self):
        # A chroot without /proc: files looked at are opened by their names
        # again, and the interpreter is started as a file.
        if not mount_namespaces():
            self.skipTest("needs a mount namespace of its own (root, CAP_SYS_ADMIN)")
        drive = self.drive()
        drive.give_away()
        without_proc = ("unshare", "--mount", "--propagation", "private",
                        "sh", "-c", 'umount -l /proc && exec "$@"', "sh")
        status, out, err = run(drive, prefix=without_proc)
        self.assertEqual((status, out, err), (0, BANNER + BACKED_UP + SUCCESS, b""))
        self.assertEqual((drive.read(EXE), drive.read(BAK)), (scenarios.PATCHED, scenarios.UNPATCHED))


class Races(World):
    """A folder swapped for a link to outside while the interpreter copies:
    however the renames fall, nothing outside is written."""

    def swap_while(self, drive, work):
        folder, real, link = drive.file("DOS"), drive.file("DOS.REAL"), drive.file("DOS.LINK")
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                os.symlink(os.path.join(self.outside, "DOS"), link)
                os.rename(folder, real)
                os.rename(link, folder)
                os.rename(folder, link)
                os.rename(real, folder)
                os.remove(link)

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            work()
        finally:
            stop.set()
            swapper.join()

    def test_copies_while_the_folder_is_swapped(self):
        for openat2 in (True, False):
            if not openat2 and not NO_OPENAT2:
                continue
            with self.subTest(openat2=openat2):
                drive = self.drive({EXE: scenarios.UNPATCHED, "DATA.BIN": b"data"})
                self.swap_while(drive, lambda: [
                    korvcmd(drive, r"COPY DATA.BIN DOS\QBASIC.BAK >R.TXT", openat2,
                            slowly=True)
                    for _ in range(40)])
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


class HardLinks(World):
    """A file that other names share is never changed: a snapshot made with
    hard links (cp -al, rsnapshot) keeps its original."""

    def test_shared_files_are_not_changed(self):
        outside = self.outside
        cases = [  # name, links to make (drive name, outside name), output, checks
            ("target", {EXE: "DOS/QBASIC.EXE"}, BANNER + BACKED_UP + ACCESS,
             {EXE: scenarios.UNPATCHED, BAK: scenarios.UNPATCHED}),
            ("one_byte_backup", {BAK: "one.bak"}, BANNER + BACKING_UP + CANNOT_BACK_UP,
             {EXE: scenarios.UNPATCHED, BAK: b"1"}),
        ]
        self.put_outside("one.bak", b"1")
        self.before = snapshot(outside)
        for name, links, output, after in cases:
            with self.subTest(name):
                drive = self.drive({} if EXE in links else None)
                for inside, there in links.items():
                    os.makedirs(os.path.dirname(drive.file(inside)) or drive.path, exist_ok=True)
                    os.link(os.path.join(outside, there), drive.file(inside))
                drive.give_away()
                status, out, err = run(drive)
                self.assertEqual(status, 0)
                self.assertEqual(scenarios.masked(out), output)
                self.assertIn(b"QBASIC.%s: has 1 other name(s) (hard links): it is not changed, so that "
                              b"they keep their data; give it a name of its own first (cp -p, then mv)\n"
                              % (b"EXE" if EXE in links else b"BAK"), err)
                for file, data in after.items():
                    self.assertEqual(drive.read(file), data, file)

    def test_check_says_what_the_run_would_meet(self):
        cases = [  # drive name, outside name, what --check predicts
            (EXE, "DOS/QBASIC.EXE", b"then fail at the patch: QBASIC.EXE has other names"),
            (BAK, "one.bak", b"fail at the backup: QBASIC.BAK has other names"),
        ]
        self.put_outside("one.bak", b"1")
        self.before = snapshot(self.outside)
        for inside, there, said in cases:
            with self.subTest(inside):
                drive = self.drive({} if inside == EXE else None)
                os.makedirs(drive.file("DOS"), exist_ok=True)
                os.link(os.path.join(self.outside, there), drive.file(inside))
                drive.give_away()
                status, out, err = run(drive, args=("--check",))
                self.assertIn(said, out)

    def test_undo_leaves_the_other_names_as_they_were(self):
        self.put_outside("patched.exe", scenarios.PATCHED)
        self.before = snapshot(self.outside)
        drive = self.drive({BAK: scenarios.UNPATCHED})
        os.link(os.path.join(self.outside, "patched.exe"), drive.file(EXE))
        drive.give_away()
        status, out, err = run(drive, args=("--undo",))
        self.assertEqual(status, 0, err)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertEqual(os.stat(drive.file(EXE)).st_nlink, 1)


class OneFileTwoNames(World):
    """COPY onto its own source under another name refuses before anything
    is emptied, as MS-DOS's COPY does."""

    def test_copy_onto_itself(self):
        spellings = scenarios.ONTO_ITSELF + [
            ("host_path", "DOS\\QBASIC.EXE {drive}/DOS/QBASIC.EXE"),
            ("symbolic_link", "DOS\\QBASIC.EXE ALIAS.EXE"),
            ("hard_link", "DOS\\QBASIC.EXE HARD.EXE"),
            ("link_to_the_folder", "DOS\\QBASIC.EXE DOSLINK\\QBASIC.EXE"),
        ]
        for name, arguments in spellings:
            with self.subTest(name):
                drive = self.drive()
                os.symlink("DOS/QBASIC.EXE", drive.file("ALIAS.EXE"))
                os.symlink(drive.file("DOS"), drive.file("DOSLINK"))
                os.link(drive.file(EXE), drive.file("HARD.EXE"))
                drive.give_away()
                status, err = korvcmd(drive, f"COPY {arguments.format(drive=drive.path)} >R.TXT")
                self.assertEqual(status, 0)
                self.assertEqual(drive.read("R.TXT"), scenarios.NOT_ONTO_ITSELF)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_backup_made_a_link_to_the_target_just_before_copy(self):
        # Another process in the drive turns QBASIC.BAK into a link to
        # QBASIC.EXE while the run waits for its COPY.
        drive = self.drive()
        status, out, err = run(drive, self.wrapped_interpreter(
            b'case "$1" in *COPY*) rm -f DOS/QBASIC.BAK; ln -s QBASIC.EXE DOS/QBASIC.BAK ;; esac'))
        self.assertEqual(scenarios.masked(out), BANNER + BACKING_UP + CANNOT_BACK_UP)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)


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
        drive = self.drive({"SRC.BIN": b"source", "D/KEEP": b""})
        self.make(drive.file("FIFO"), "fifo")
        cases = [("COPY FIFO OUT.BIN", b"File not found"),
                 ("COPY SRC.BIN FIFO", b"Unable to create destination"),
                 ("COPY SRC.BIN D:", b"Unable to create destination")]  # a drive's folder
        for line, error in cases:
            with self.subTest(line):
                result = subprocess.run(command(KORVCMD, f"/C {line} >R.TXT"), cwd=drive.path,
                                        stdin=subprocess.DEVNULL, timeout=30,
                                        env=environment(KORVANUS_DRIVES=f"D={drive.file('D')}"))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(drive.read("R.TXT"), lines(error, b"        0 file(s) copied"))
                self.assertEqual(sorted(os.listdir(drive.path)), ["D", "FIFO", "R.TXT", "SRC.BIN"])
                self.assertEqual(os.listdir(drive.file("D")), ["KEEP"])

    def test_korvcmd_removes_only_files(self):
        # DEL leaves what is no file, or may not be removed, as it was: "File
        # not found", and the reason on standard error.
        drive = self.drive({"RO/FILE.BIN": b"kept", "*.BIN": b"kept", "NX/FILE.BIN": b"kept"})
        self.make(drive.file("FIFO"), "fifo")
        os.symlink("RO", drive.file("LINK"))  # a folder
        os.symlink(self.outside, drive.file("OUT"))  # what lies there the teardown compares
        drive.give_away()
        os.chmod(drive.file("RO"), 0o555)
        self.addCleanup(os.chmod, drive.file("RO"), 0o755)
        os.chmod(drive.file("NX"), 0o666)  # not to be looked in
        self.addCleanup(os.chmod, drive.file("NX"), 0o755)
        before = snapshot(drive.path)
        cases = [("FIFO", "not a regular file"), ("LINK", "Is a directory"),
                 ("RO\\FILE.BIN", "Permission denied"), ("C:\\", "Is a directory"),
                 ("NX\\FILE.BIN", "Permission denied"), ("OUT\\QBASIC.EXE", "leads outside the drive's folder"),
                 # No file by DOS's rules, nothing more to say: a wildcard
                 # names none, nor does a missing folder.
                 ("*.BIN", None), ("NOSUCH\\FILE.BIN", None), ("D:\\FILE.BIN", None),
                 # host paths too: through a missing folder, a file, or none
                 (drive.file("NOSUCH/FILE.BIN"), None), (drive.file("RO/FILE.BIN/X"), None), ("/", None)]
        missing = environment(KORVANUS_DRIVES=f"D={drive.path}/NOSUCH")
        for name, why in cases:
            with self.subTest(name):
                status, err = korvcmd(drive, f"DEL {name} >R.TXT", env=missing)
                self.assertEqual(status, 0)
                self.assertEqual(drive.read("R.TXT"), lines(b"File not found"))
                path = os.path.join(drive.path, *name.split("\\")[name.startswith("C:"):]).rstrip("/")
                self.assertEqual(err.decode(), why and f"korvcmd: {path}: cannot be removed: {why}\n" or "")
        after = snapshot(drive.path)
        del after["R.TXT"]
        self.assertEqual(after, before)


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
# Holds the run inside its COPY until told to go on, half a minute at most.
case "$1" in *COPY*)
  : > "$HOLD/in_copy"
  i=0; while [ ! -e "$HOLD/go" ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done ;;
esac
exec "$KORVCMD_REAL" "$@"
"""


class TwoRuns(World):
    """A second run on the same drive waits for the first, then meets its
    backup."""

    def holding(self):
        hold = tempfile.mkdtemp(prefix="korvanus-hold-")
        self.addCleanup(shutil.rmtree, hold, True)
        # Cleanups run last first: a failed assertion lets the held run go
        # before its folder goes.
        self.addCleanup(lambda: os.path.isdir(hold) and open(os.path.join(hold, "go"), "w").close())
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
        self.assertEqual(out, BANNER + BACKUP_EXISTS)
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

    def test_a_run_that_reaches_the_folder_another_way_waits(self):
        # The second run's drive is another folder; the prompt's host path
        # leads it to the first run's QBASIC.EXE.
        drive = self.drive()
        other = self.drive({})
        hold, env = self.holding()
        first = start(drive, env)
        self.wait_for(os.path.join(hold, "in_copy"))
        second = start(other)
        second.stdin.write(drive.file("DOS").encode() + b"\r\n")
        second.stdin.flush()
        second.input = None
        time.sleep(1)
        self.assertIsNone(second.poll(), "the second run did not wait")
        with open(f"/proc/{second.pid}/stat") as f:  # korvanus itself: each wrapper execs
            ticks = sum(int(n) for n in f.read().rsplit(")", 1)[1].split()[11:13])
        self.assertLess(ticks / os.sysconf("SC_CLK_TCK"), 0.5, "it waited without pausing")
        open(os.path.join(hold, "go"), "w").close()
        self.assertEqual(finish(first)[1], BANNER + BACKED_UP + SUCCESS)
        status, out, err = finish(second)
        self.assertTrue(out.endswith(BACKUP_EXISTS), out)
        # Not while it shows its screen: the wait is said at the end, if at all.
        self.assertNotIn(b"waiting for another run", err)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)

    def test_a_run_that_cannot_have_the_folder_gives_up_before_its_copy(self):
        # The second run reaches the first one's folder by a host path, waits
        # for it as long as it may, and then goes no further there: no COPY
        # of its own over the first one's backup.
        drive = self.drive()
        other = self.drive({})
        hold, env = self.holding()
        first = start(drive, env)
        self.wait_for(os.path.join(hold, "in_copy"))
        status, out, err = run(other, environment(KORVANUS_LOCK_WAIT="1"),
                               stdin=drive.file("DOS").encode() + b"\r\n")
        open(os.path.join(hold, "go"), "w").close()
        self.assertEqual(finish(first)[1], BANNER + BACKED_UP + SUCCESS)
        self.assertTrue(scenarios.masked(out).endswith(BACKING_UP + report(b"Permission denied")), out)
        self.assertEqual(err.count(b"not opened for writing: its folder is still used by another run"),
                         1, err)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)

    def test_pairs_started_together(self):
        for pair in range(20):
            with self.subTest(pair=pair):
                drive = self.drive()
                outputs = sorted(finish(p)[1] for p in (start(drive), start(drive)))
                self.assertEqual(outputs, sorted([BANNER + BACKED_UP + SUCCESS, BANNER + BACKUP_EXISTS]))
                self.assertEqual(drive.read(EXE), scenarios.PATCHED)
                self.assertEqual(drive.read(BAK), scenarios.UNPATCHED)


class PowerLoss(World):
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_backup_and_its_folder_are_synced_before_the_patch_and_it_before_the_success(self):
        drive = self.drive()
        log = os.path.join(drive.path, "..", os.path.basename(drive.path) + ".strace")
        self.addCleanup(lambda log=log: os.path.exists(log) and os.remove(log))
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
        # The patched bytes are on the medium before the run says so.
        said = next(i for i, c in enumerate(calls) if "Program has been successfully" in c)
        self.assertTrue(any(re.search(rf"f(data)?sync\(\d+<{folder}/QBASIC\.EXE>", c)
                            for c in calls[patch:said]),
                        "the patch is not synced before the success line")


class CopyKeepsTheDate(World):
    def test_backup_has_the_date_and_time_of_the_original(self):
        drive = self.drive()
        stamp = 981173106_500000000  # 2001-02-03 04:05:06.5 UTC
        os.utime(drive.file(EXE), ns=(stamp, stamp))
        status, out, err = run(drive)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(os.stat(drive.file(BAK)).st_mtime_ns, stamp)


class ControlBytesInNames(World):
    """A drive path that holds terminal sequences (OSC 52 sets the clipboard,
    OSC 2 the title) reaches the terminal escaped, whatever prints it."""

    def test_every_printed_name_is_escaped(self):
        parent = tempfile.mkdtemp(prefix="korvanus-names-")
        self.addCleanup(shutil.rmtree, parent, True)
        os.chmod(parent, 0o755)
        drive = self.drive({EXE: scenarios.PATCHED, BAK: scenarios.UNPATCHED})
        folder = os.path.join(parent, "C\x1b]52;c;cHduZWQ=\x07\x1b]2;owned\x07\x9b2J")
        os.rename(drive.path, folder)
        drive.path = folder
        holder = os.open(folder, os.O_RDONLY)
        self.addCleanup(os.close, holder)

        def fail_to_patch():
            os.remove(drive.file(BAK))
            os.chmod(drive.file(EXE), 0o444)  # the patch fails and names the file
            return run(drive)

        runs = [  # in this order: the undo leaves what the failure needs
            ("check", lambda: run(drive, args=("--check",))),
            ("undo", lambda: run(drive, args=("--undo",))),
            ("failure", fail_to_patch),
            ("lock_wait", lambda: run(drive, environment(KORVANUS_LOCK_WAIT="1"))),
            ("usage", lambda: run(drive, args=("--check", folder, folder))),
        ]
        for name, one in runs:
            with self.subTest(name):
                if name == "lock_wait":
                    fcntl.flock(holder, fcntl.LOCK_EX)
                status, out, err = one()
                fcntl.flock(holder, fcntl.LOCK_UN)
                self.assertNotIn(b"\x1b", out + err)
                self.assertNotIn(b"\x07", err)
                self.assertNotIn(b"\xc2\x9b", out + err)
                self.assertIn(b"C\\x1b]52;c;cHduZWQ=\\x07\\x1b]2;owned\\x07\\xc2\\x9b2J",
                              out + err)

    def test_what_the_interpreter_says_is_kept_for_the_end_escaped(self):
        drive = self.drive()
        status, out, err = run(drive, self.wrapped_interpreter(
            b'printf "said \\033]2;title\\007 while $1\\n" >&2'))
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(err.count(b"said \\x1b]2;title\\x07 while /C "), 3, err)
        self.assertNotIn(b"\x1b", err)

    def test_what_the_interpreter_says_is_said_line_by_line(self):
        cases = [  # what it writes on standard error at its first command, the lines said
            (r"printf 'two\nlines\n'", b"two\nlines\n"),
            (r"printf 'no line end'", b"no line end\n"),
            (r"printf x", b"x\n"),
        ]
        for body, said in cases:
            with self.subTest(body):
                drive = self.drive()
                status, out, err = run(drive, self.wrapped_interpreter(
                    ('case "$1" in *VER*) %s >&2 ;; esac' % body).encode()))
                self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)
                self.assertEqual(err, said)


class LookBeforeOpening(World):
    """--check and --undo never open a FIFO or device under a DOS name."""

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_check_and_undo_leave_fifos_and_devices_unopened(self):
        for kind in ("fifo", "device"):
            for name in (EXE, BAK):
                for job in ("--check", "--undo"):
                    with self.subTest(kind=kind, name=name, job=job):
                        drive = self.drive({BAK if name == EXE else EXE: scenarios.PATCHED})
                        os.makedirs(drive.file("DOS"), exist_ok=True)
                        NotFiles.make(self, drive.file(name), kind)
                        log = drive.path + ".strace"
                        self.addCleanup(lambda log=log: os.path.exists(log) and os.remove(log))
                        result = subprocess.run(
                            [STRACE, "-f", "-qq", "-o", log, "-e", "trace=open,openat,openat2",
                             *command(KORVANUS, job)], cwd=drive.path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                            env=environment())
                        self.assertIn(result.returncode, (0, 1, 3), result.stderr)
                        with open(log) as f:
                            opened = [line for line in f if os.path.basename(name) in line
                                      and "O_PATH" not in line]
                        self.assertEqual(opened, [])


class UndoKeepsTheOwner(World):
    @unittest.skipUnless(as_root(), "only root can restore another user's file")
    def test_root_gives_the_restored_file_back_to_its_owner(self):
        for owner in ((65534, 65534), (0, 65534), (65534, 0)):  # user and group, each alone
            with self.subTest(owner=owner):
                drive = self.drive({EXE: scenarios.PATCHED, BAK: scenarios.UNPATCHED})
                os.chown(drive.file(EXE), *owner)
                result = subprocess.run([KORVANUS, "--undo"], cwd=drive.path,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=30, env=environment())
                self.assertEqual(result.returncode, 0, result.stderr)
                st = os.stat(drive.file(EXE))
                self.assertEqual((st.st_uid, st.st_gid), owner)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    @unittest.skipUnless(as_root(), "needs a file of another user than the one that runs")
    def test_a_refused_undo_leaves_a_name_it_did_not_make(self):
        # The target is root's: the user may replace it in its folder, but
        # cannot give the restored file to root, so nothing changes.
        drive = self.drive({EXE: scenarios.PATCHED, BAK: scenarios.UNPATCHED,
                            "DOS/.QBASIC.EXE.undo": b"someone's"})
        os.chown(drive.file(EXE), 0, 0)
        os.chmod(drive.file(EXE), 0o644)
        status, out, err = run(drive, args=("--undo",))
        self.assertEqual(status, 1)
        self.assertIn(b"nothing changed", err)
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)
        self.assertEqual(drive.read("DOS/.QBASIC.EXE.undo"), b"someone's")
        self.assertEqual(sorted(os.listdir(drive.file("DOS"))),
                         [".QBASIC.EXE.undo", "QBASIC.BAK", "QBASIC.EXE"])

    def test_undo_beside_a_stale_temporary_name(self):
        drive = self.drive({EXE: scenarios.PATCHED, BAK: scenarios.UNPATCHED,
                            "DOS/.QBASIC.EXE.undo": b"someone's"})
        status, out, err = run(drive, args=("--undo",))
        self.assertEqual(status, 0, err)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertEqual(drive.read("DOS/.QBASIC.EXE.undo"), b"someone's")


class LockOrRefuse(World):
    """The drive lock is taken, or the run says why not and changes nothing."""

    @unittest.skipUnless(as_root(), "needs a folder the running user may write but not read")
    def test_a_folder_that_may_not_be_read(self):
        drive = self.drive()
        os.chmod(drive.path, 0o333)
        self.addCleanup(os.chmod, drive.path, 0o755)
        status, out, err = run(drive)
        self.assertEqual((status, out), (1, b""))
        self.assertIn(b"cannot be locked against another run: it may not be read; nothing changed",
                      err)
        self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file(BAK)))

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_flock_errors(self):
        cases = [  # the error flock gives, exit status, what stderr says
            ("EINVAL", 1, b"cannot be locked against another run: Invalid argument; nothing changed"),
            ("ENOLCK", 0, b"has no locks (No locks available): another run on it at the same time"),
        ]
        for error, status, said in cases:
            with self.subTest(error):
                drive = self.drive()
                # The drive again through a link, which C: names first, a
                # drive whose folder is gone, which has nothing to lock, and
                # another drive's folder, locked too.
                link = drive.path + ".link"
                os.symlink(drive.path, link)
                self.addCleanup(os.remove, link)
                other = self.drive({}).path
                drives = f"E={link};F={drive.path}.gone;G={other}"
                result = subprocess.run(
                    [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", f"inject=flock:error={error}",
                     *command()], cwd=drive.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=30, env=environment(KORVANUS_DRIVES=drives))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)
                if error == "ENOLCK":  # each folder written in said once, by its own name
                    # the two drives' folders in the order of their inodes
                    expected_lines = [f"korvanus: {folder} has no locks (No locks available): another run"
                                      " on it at the same time is not kept out"
                                      for folder in (drive.path, other, drive.file("DOS"))]
                    got = result.stderr.decode().splitlines()
                    self.assertEqual((sorted(got[:2]), got[2:]), (sorted(expected_lines[:2]), expected_lines[2:]))
                expected = scenarios.PATCHED if status == 0 else scenarios.UNPATCHED
                self.assertEqual(drive.read(EXE), expected)


class LongCurrentDirectory(World):
    def test_a_current_directory_of_5000_bytes(self):
        top = tempfile.mkdtemp(prefix="korvanus-deep-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        parts = ["d" * 200] * 25 + ["C"]  # each step short: the whole is too long for one call
        folder = os.open(top, os.O_RDONLY)
        for part in parts + ["DOS"]:
            os.mkdir(part, dir_fd=folder)
            if as_root():
                os.chown(part, 65534, 65534, dir_fd=folder)
            inner = os.open(part, os.O_RDONLY, dir_fd=folder)
            os.close(folder)
            folder = inner
        exe = os.open("QBASIC.EXE", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder)
        os.write(exe, scenarios.UNPATCHED)
        if as_root():
            os.fchown(exe, 65534, 65534)
        os.close(exe)
        os.close(folder)

        def enter():
            os.chdir(top)
            for part in parts:
                os.chdir(part)

        for job, expected in ((["--check"], "not patched yet"), ([], "successfully patched"),
                              (["--check"], "already patched")):
            with self.subTest(job=job, expected=expected):
                result = subprocess.run(command(KORVANUS, *job), preexec_fn=enter,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=30, env=environment())
                self.assertIn(expected.encode(), result.stdout, result.stderr)
                if job:
                    self.assertIn(("/".join(parts) + "/DOS/QBASIC.EXE").encode(), result.stdout)


class EndingSignals(World):
    def waiting_at_the_prompt(self):
        """A run in a drive without QBASIC.EXE, once its prompt waits."""
        drive = self.drive({})
        process = subprocess.Popen(command(), cwd=drive.path, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment(), start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        deadline = time.time() + 10
        seen = b""
        while PROMPT not in seen:
            self.assertLess(time.time(), deadline, "the prompt never came")
            seen += os.read(process.stdout.fileno(), 4096)
        return drive, process

    def test_the_result_file_goes_at_every_ending_signal(self):
        for signal_number in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGPWR,
                              signal.SIGRTMIN + 1, signal.SIGRTMAX):
            with self.subTest(signal.Signals(signal_number).name if signal_number in
                              signal.valid_signals() and signal_number < signal.SIGRTMIN
                              else str(signal_number)):
                drive, process = self.waiting_at_the_prompt()
                self.assertTrue(os.path.exists(drive.file(RESULT)))
                process.send_signal(signal_number)
                process.wait(10)
                process.stdin.close()
                process.stdout.close()
                process.stderr.close()
                self.assertEqual(process.returncode, -signal_number)
                self.assertFalse(os.path.exists(drive.file(RESULT)))

    def test_a_result_name_taken_meanwhile_by_no_regular_file_is_left(self):
        # Only regular files are files: what took the name while the prompt
        # waited stays, the signal ends the run all the same.
        makers = [("fifo", os.mkfifo), ("link", lambda path: os.symlink("victim.txt", path))]
        for name, make in makers:
            with self.subTest(name):
                drive, process = self.waiting_at_the_prompt()
                os.unlink(drive.file(RESULT))
                make(drive.file(RESULT))
                process.send_signal(signal.SIGTERM)
                process.wait(10)
                process.stdin.close()
                process.stdout.close()
                process.stderr.close()
                self.assertEqual(process.returncode, -signal.SIGTERM)
                self.assertTrue(os.path.lexists(drive.file(RESULT)), "the result name was removed")


    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_an_interpreter_ended_midway_leaves_no_part_of_a_copy(self):
        # Ended while it copies: the part of the copy goes, and nothing else.
        copy = r"/C COPY DOS\QBASIC.EXE DOS\QBASIC.BAK"
        cases = [  # name, what happens to the target meanwhile, the files after
            ("plain", lambda d: None, {BAK: None}),
            ("another_file_moved_in", lambda d: os.rename(d.file("OTHER"), d.file(BAK)),
             {BAK: b"precious"}),
            # As the run has it copy: the result file made anew first.
            ("its_output_redirected", lambda d: None, {BAK: None}, copy + " >_RE$ULT_.$$$"),
            # Once the copy is closed, it is no part: only its report is
            # still to be written.
            ("when_the_copy_is_done", "done", {BAK: scenarios.UNPATCHED}),
        ]
        for name, meanwhile, after, *line in cases + [("through_a_link", None, {BAK: b"", "DOS/ONE.BAK": b""})]:
            with self.subTest(name):
                drive = self.drive({EXE: scenarios.UNPATCHED, "OTHER": b"precious",
                                    "DOS/ONE.BAK": b"1"})
                if meanwhile is None:
                    os.symlink("ONE.BAK", drive.file(BAK))
                    drive.give_away()
                copying = subprocess.Popen(
                    [STRACE, "-qq", "-o", "/dev/null", "-e", "trace=write",
                     "-e", "inject=write:delay_enter=300000",
                     *command(KORVCMD, *(line or [copy]))],
                    cwd=drive.path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, env=environment(), start_new_session=True)
                self.addCleanup(lambda p=copying: p.poll() is None and os.killpg(p.pid, 9))
                deadline = time.time() + 20
                least = len(scenarios.UNPATCHED) if meanwhile == "done" else 2
                while not (os.path.exists(drive.file(BAK)) and os.path.getsize(drive.file(BAK)) >= least):
                    self.assertLess(time.time(), deadline, "the copy never began")
                    time.sleep(0.02)
                if meanwhile == "done":  # closed; its report waits 0.3 s to be written
                    while self.holds_open(copying.pid, drive.file(BAK)):
                        self.assertLess(time.time(), deadline, "the copy was never closed")
                        time.sleep(0.005)
                elif meanwhile is not None:
                    meanwhile(drive)
                subprocess.run(["pkill", "-HUP", "-s", str(copying.pid), "-x", "korvcmd"])
                copying.wait(20)
                copying.stderr.close()
                self.assertEqual(copying.returncode, -signal.SIGHUP, "the signal came too late")
                for file, data in after.items():
                    if data is None:
                        self.assertFalse(os.path.exists(drive.file(file)), "a part of the copy is left")
                    else:
                        self.assertEqual(drive.read(file), data, file)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    @staticmethod
    def holds_open(session, path):
        """Whether korvcmd, in the session, has the file open."""
        found = subprocess.run(["pgrep", "-s", str(session), "-x", "korvcmd"],
                               stdout=subprocess.PIPE, text=True).stdout.split()
        for pid in found:
            try:
                names = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for name in names:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{name}") == path:
                        return True
                except OSError:
                    pass
        return False

    def test_an_interpreter_ended_by_a_signal_is_said(self):
        drive = self.drive()
        status, out, err = run(drive, self.wrapped_interpreter(
            b'case "$1" in *COPY*) kill -TERM $$ ;; esac'))
        self.assertEqual(scenarios.masked(out), BANNER + BACKING_UP + report(b"File not found"))
        self.assertIn(b"was ended by signal 15 (Terminated)", err)


class DriveNotWritable(World):
    @unittest.skipUnless(as_root(), "needs a folder of another user")
    def test_the_cause_is_named(self):
        drive = self.drive()
        os.chown(drive.path, 0, 0)
        os.chmod(drive.path, 0o755)
        status, out, err = run(drive)
        self.assertEqual(status, 0)
        self.assertEqual(scenarios.masked(out),
                         BANNER + lines(b"File creation error") + report(b"File not found"))
        self.assertIn(b"korvcmd: " + drive.file(RESULT).encode() + b": Permission denied", err)
        self.assertIn(b"korvanus: " + drive.file(RESULT).encode()
                      + b": No such file or directory: the command interpreter could not make it,"
                      + b" as its folder may not be written (Permission denied)", err)


class InterpreterNames(World):
    """COMSPEC through the drives follows the drives' rules: a link out is
    not there, and only a regular file is ever started or opened."""

    def test_interpreters_that_are_not_started(self):
        script = os.path.join(self.outside, "outside.sh")
        self.put_outside("outside.sh", b'#!/bin/sh\n: > "$(dirname "$0")/ran"\nexec "$KORVCMD_REAL" "$@"\n')
        os.chmod(script, 0o777)
        self.before = snapshot(self.outside)
        cases = [  # COMSPEC, what to make in the drive, the reason said
            ("C:\\CMD", lambda d: os.symlink(script, d.file("CMD")), b"leads outside the drive's folder"),
            ("C:\\CMD.COM", lambda d: os.mkfifo(d.file("CMD.COM")), b"not a regular file"),
            ("/dev/zero", lambda d: None, b"not a regular file"),
            ("C:\\DOS", lambda d: None, b": Is a directory\n"),
        ]
        for comspec, make, why in cases:
            with self.subTest(comspec):
                drive = self.drive()
                make(drive)
                drive.give_away()
                status, out, err = run(drive, environment(comspec, KORVCMD_REAL=KORVCMD))
                self.assertEqual(scenarios.masked(out), BANNER + report(b"Illegal function call"))
                self.assertIn(b"cannot start the command interpreter", err)
                self.assertIn(why, err)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)

    def test_an_interpreter_inside_the_drive_by_a_dos_name(self):
        # Started through its descriptor: a script still finds itself.
        drive = self.drive()
        with open(drive.file("CMD.SH"), "wb") as f:
            f.write(b'#!/bin/sh\nexec "$KORVCMD_REAL" "$@"\n')
        os.chmod(drive.file("CMD.SH"), 0o755)
        drive.give_away()
        status, out, err = run(drive, environment("C:\\CMD.SH", KORVCMD_REAL=KORVCMD))
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS, err)


class Settings(World):
    def test_empty_comspec_is_no_comspec(self):
        drive = self.drive()
        env = environment("")
        status, out, err = run(drive, env)
        self.assertEqual(out, BANNER + BACKED_UP + SUCCESS)

    def test_control_characters_in_the_drive_map(self):
        for value, shown in [("D=/tmp\n", b"D=/tmp\\x0a"), ("D=/t\tmp", b"D=/t\\x09mp"),
                             ("D=/tmp;E=/srv\x1b[2J", b"E=/srv\\x1b[2J"),
                             ("D=/t\x9b2Jmp", b"D=/t\\xc2\\x9b2Jmp"),
                             # the ends of each range of controls
                             ("D=/t\x1fmp", b"D=/t\\x1fmp"), ("D=/t\x7fmp", b"D=/t\\x7fmp"),
                             ("D=/t\x80mp", b"D=/t\\xc2\\x80mp"), ("D=/t\x9fmp", b"D=/t\\xc2\\x9fmp"),
                             # around it, the first and last characters of each
                             # length of UTF-8 and those beside the surrogates as
                             # they are; what is no UTF-8 escaped, byte by byte
                             ("D=\x7f" + VALID_UTF8.decode(), b"D=\\x7f" + VALID_UTF8),
                             ("D=\x1b" + no_utf8(NOT_UTF8), b"D=\\x1b" + escaped(NOT_UTF8) + b"(")]:
            with self.subTest(value):
                drive = self.drive()
                status, out, err = run(drive, environment(KORVANUS_DRIVES=value))
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertIn(b"KORVANUS_DRIVES: malformed entry '" + shown + b"'", err)
                self.assertEqual(drive.read(EXE), scenarios.UNPATCHED)
        # Just past them, a folder's name may hold anything, bytes that are
        # no UTF-8 too.
        drive = self.drive()
        status, out, err = run(drive, environment(KORVANUS_DRIVES="D=/t m~p\xa0" + no_utf8(NOT_UTF8)))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(drive.read(EXE), scenarios.PATCHED)

    def test_lock_wait_setting(self):
        # Checked before any job: a run, --check and --undo alike.
        for value in ("x", "-1", "1.5", "86401", " 5"):
            for job in ((), ("--check",), ("--undo",)):
                with self.subTest(value=value, job=job):
                    drive = self.drive()
                    status, out, err = run(drive, environment(KORVANUS_LOCK_WAIT=value), args=job)
                    self.assertEqual((status, out), (2, b""))
                    self.assertIn(b"KORVANUS_LOCK_WAIT", err)
        # From 0 to a day, in decimals: a run as ever.
        for value in ("0", "9", "86400", "086400"):
            with self.subTest(value=value):
                drive = self.drive()
                status, out, err = run(drive, environment(KORVANUS_LOCK_WAIT=value))
                self.assertEqual((status, out, err), (0, BANNER + BACKED_UP + SUCCESS, b""))

    def test_letters_of_code_page_437_match_in_either_case(self):
        # As DOS capitalizes them: the eight small letters that have a
        # capital in code page 437, typed for a folder named in capitals,
        # and the other way round.
        # A name that is no UTF-8 is matched by its own bytes; ASCII from a
        # to z.
        small = bytes([0x81, 0x82, 0x84, 0x86, 0x87, 0x91, 0x94, 0xA4])
        capital = bytes([0x9A, 0x90, 0x8E, 0x8F, 0x80, 0x92, 0x99, 0xA5])
        for folder, typed in ((capital.decode("cp437"), small), (small.decode("cp437"), capital),
                              (no_utf8(b"\xe9qb"), b"\xe9QB"), ("az", b"AZ")):
            with self.subTest(folder=folder):
                exe = folder + "/QBASIC.EXE"
                drive = self.drive({exe: scenarios.UNPATCHED})
                status, out, err = run(drive, stdin=b"C:\\" + typed + b"\n")
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.endswith(BACKED_UP + SUCCESS), out)
                self.assertEqual(drive.read(exe), scenarios.PATCHED)

    def test_a_folder_named_in_overlong_utf8_is_not_a_dos_name(self):
        # 0xC1 0x84 would be "D" if overlong forms counted: DOS\QBASIC.EXE
        # must not find it.
        drive = self.drive({"\udcc1\udc84OS/QBASIC.EXE": scenarios.UNPATCHED})
        status, out, err = run(drive)
        self.assertEqual(scenarios.masked(out), NOT_THERE)
        self.assertEqual(drive.read("\udcc1\udc84OS/QBASIC.EXE"), scenarios.UNPATCHED)


if __name__ == "__main__":
    unittest.main()
