"""korvanus --check and --undo on real files: every state of QBASIC.EXE
against every state of QBASIC.BAK, the answer, the exit status and the files
afterwards byte for byte; and an undo killed at each of its steps."""
import os
import shutil
import subprocess
import unittest

from hostrun import KORVANUS, Drive, environment, unprivileged
import scenarios
from scenarios import BAK, EXE

UNPATCHED, PATCHED = scenarios.UNPATCHED, scenarios.PATCHED
OTHER_BYTES = scenarios.make_sample.sample("lower")
SHORT = scenarios.make_sample.sample(length=194308)

TARGETS = [  # name, bytes (None: missing), what --check says, its exit status
    ("missing", None, "not found", 3),
    ("unpatched", UNPATCHED, "the expected MS-DOS 6.0 file, not patched yet", 1),
    ("patched", PATCHED, "already patched", 0),
    ("short", SHORT, "not the expected file: 194308 bytes, not 194309", 3),
    ("other_bytes", OTHER_BYTES,
     "not the expected file: the six bytes at offset 187504 hold neither value", 3),
]
BACKUPS = [  # name, bytes (None: missing), what --check says
    ("absent", None, "absent"),
    ("one_byte", b"X", "absent (1 bytes)"),
    ("two_bytes", b"XY", "something else: 2 bytes"),  # the least that blocks a run
    ("original", UNPATCHED, "an unpatched original"),
    ("patched_copy", PATCHED, "a patched copy, not the original"),
    ("other", b"something else", "something else: 14 bytes"),
]
REFUSES = ("A run would refuse: QBASIC.BAK is already there; move it away (keep it if it is the"
           " original) before patching.")
# What --check says a run would do, as the run then does it.
PREDICTIONS = {"missing": "A run would ask where QBASIC.EXE is.",
               "unpatched": "A run would back it up and patch it.",
               "patched": "A run would back it up and find it already patched.",
               "short": "A run would back it up and refuse it.",
               "other_bytes": "A run would back it up and refuse it."}
RESTORED = ("QBASIC.EXE ({exe}): restored from QBASIC.BAK, which is kept\n"
            "QBASIC.BAK blocks the next patch: move it away before patching again.\n")


def korvanus(drive, *args, prefix=(), directory=()):
    return subprocess.run(unprivileged([*prefix, KORVANUS, *args, drive.path, *directory]),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment(), timeout=60)


def injecting(fault):
    """The prefix that runs korvanus with strace injecting fault."""
    return ("strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={fault}")


def state(name, bytes_):
    return {} if bytes_ is None else {name: bytes_}


class CheckAndUndo(unittest.TestCase):
    def drive(self, target, backup):
        drive = Drive({**state(EXE, target), **state(BAK, backup)})
        os.makedirs(drive.file("DOS"), exist_ok=True)
        drive.give_away()
        self.addCleanup(drive.remove)
        return drive

    def assertFiles(self, drive, target, backup):
        for name, expected in ((EXE, target), (BAK, backup)):
            if expected is None:
                self.assertFalse(os.path.exists(drive.file(name)), name)
            else:
                self.assertEqual(drive.read(name), expected, name)

    def test_every_pair_of_states(self):
        for target_name, target, target_says, status in TARGETS:
            for backup_name, backup, backup_says in BACKUPS:
                with self.subTest(target=target_name, backup=backup_name):
                    drive = self.drive(target, backup)
                    before = sorted(os.listdir(drive.file("DOS")))
                    result = korvanus(drive, "--check")
                    where = drive.file(EXE)
                    if target is None:
                        where += ", " + drive.file("QBASIC.EXE")
                    exe = f"QBASIC.EXE ({where}): {target_says}"
                    prediction = PREDICTIONS[target_name]
                    if target is not None and backup is not None and len(backup) > 1:
                        prediction = REFUSES
                    self.assertEqual(result.stdout.decode(),
                                     f"{exe}\nQBASIC.BAK ({drive.file(BAK)}): {backup_says}\n"
                                     f"{prediction}\n")
                    self.assertEqual(result.returncode, status)
                    self.assertFiles(drive, target, backup)
                    self.assertEqual(sorted(os.listdir(drive.file("DOS"))), before)

                    result = korvanus(drive, "--undo")
                    restores = target_name == "patched" and backup_name == "original"
                    self.assertEqual(result.returncode, 0 if restores else 1, result.stderr)
                    if restores:
                        self.assertEqual(result.stdout.decode(), RESTORED.format(exe=drive.file(EXE)))
                        self.assertFiles(drive, UNPATCHED, UNPATCHED)
                    else:
                        self.assertEqual(result.stdout, b"")
                        why = (f"QBASIC.BAK is not an unpatched original ({backup_says})"
                               if backup_name != "original"
                               else f"QBASIC.EXE is not patched ({target_says})")
                        self.assertEqual(result.stderr.decode(),
                                         f"korvanus: --undo: {why}; nothing changed\n")
                        self.assertFiles(drive, target, backup)
                    self.assertEqual(sorted(os.listdir(drive.file("DOS"))), before)

    def test_undo_refuses_a_file_that_differs_beyond_the_field(self):
        changed = bytearray(PATCHED)
        changed[10] ^= 0xFF
        drive = self.drive(bytes(changed), UNPATCHED)
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"differs from QBASIC.BAK beyond the six patched bytes", result.stderr)
        self.assertFiles(drive, bytes(changed), UNPATCHED)

    def test_undo_keeps_the_date_and_time_of_the_original(self):
        drive = self.drive(PATCHED, UNPATCHED)
        stamp = 981173106_000000000
        os.utime(drive.file(BAK), ns=(stamp, stamp))
        os.chmod(drive.file(EXE), 0o640)
        self.assertEqual(korvanus(drive, "--undo").returncode, 0)
        self.assertEqual(os.stat(drive.file(EXE)).st_mtime_ns, stamp)
        self.assertEqual(os.stat(drive.file(EXE)).st_mode & 0o777, 0o640)

    def test_undo_keeps_the_extended_attributes(self):
        drive = self.drive(PATCHED, UNPATCHED)
        try:
            os.setxattr(drive.file(EXE), "user.note", b"kept")
            os.setxattr(drive.file(EXE), "user.other", b"also")
            os.setxattr(drive.file(EXE), "user.empty", b"")
        except OSError as error:
            self.skipTest(f"this file system takes no user attributes: {error}")
        # One only the system sets: not the user's to copy, and not copied.
        capability = (0x02000001).to_bytes(4, "little") + (1 << 13).to_bytes(4, "little") + bytes(12)
        try:
            os.setxattr(drive.file(EXE), "security.capability", capability)
        except OSError:
            capability = None
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.getxattr(drive.file(EXE), "user.note"), b"kept")
        self.assertEqual(os.getxattr(drive.file(EXE), "user.other"), b"also")
        self.assertEqual(os.getxattr(drive.file(EXE), "user.empty"), b"")
        if capability:
            self.assertNotIn("security.capability", os.listxattr(drive.file(EXE)))
        self.assertFiles(drive, UNPATCHED, UNPATCHED)

    def test_undo_in_a_folder_it_may_not_list(self):
        drive = self.drive(PATCHED, UNPATCHED)
        os.chmod(drive.file("DOS"), 0o333)  # its files can be reached and made, not listed
        self.addCleanup(os.chmod, drive.file("DOS"), 0o755)
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"korvanus: --undo: cannot open the folder: Permission denied;"
                         b" nothing changed\n")
        os.chmod(drive.file("DOS"), 0o755)
        self.assertFiles(drive, PATCHED, UNPATCHED)
        self.assertEqual(sorted(os.listdir(drive.file("DOS"))), ["QBASIC.BAK", "QBASIC.EXE"])

    def test_undo_in_a_folder_whose_new_files_get_an_access_list(self):
        def acl(*entries):  # the kernel's form: a version, then tag, permissions, id
            return (2).to_bytes(4, "little") + b"".join(
                tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + who.to_bytes(4, "little")
                for tag, perm, who in entries)
        anyone = 0xFFFFFFFF
        drive = self.drive(None, UNPATCHED)
        try:  # user::rwx user:65534:rw- group::r-x mask::rwx other::r-x
            os.setxattr(drive.file("DOS"), "system.posix_acl_default",
                        acl((1, 7, anyone), (2, 6, 65534), (4, 5, anyone), (0x10, 7, anyone),
                            (0x20, 5, anyone)))
        except OSError as error:
            self.skipTest(f"this file system takes no access lists: {error}")
        with open(drive.file(EXE), "wb") as f:
            f.write(PATCHED)
        os.chown(drive.file(EXE), 65534, 65534)
        # The target's own list differs from the one a new file inherits.
        own = acl((1, 6, anyone), (2, 4, 65534), (4, 4, anyone), (0x10, 6, anyone), (0x20, 4, anyone))
        os.setxattr(drive.file(EXE), "system.posix_acl_access", own)
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.getxattr(drive.file(EXE), "system.posix_acl_access"), own)
        self.assertFiles(drive, UNPATCHED, UNPATCHED)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_an_attribute_that_cannot_be_copied_changes_nothing(self):
        for call in ("fgetxattr", "fsetxattr"):
            with self.subTest(call):
                drive = self.drive(PATCHED, UNPATCHED)
                try:
                    os.setxattr(drive.file(EXE), "user.note", b"kept")
                except OSError as error:
                    self.skipTest(f"this file system takes no user attributes: {error}")
                result = korvanus(drive, "--undo", prefix=injecting(f"{call}:error=EIO"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"cannot write the restored file: Input/output error; nothing changed",
                              result.stderr)
                self.assertFiles(drive, PATCHED, UNPATCHED)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_undo_where_files_have_no_attributes(self):
        drive = self.drive(PATCHED, UNPATCHED)
        result = korvanus(drive, "--undo", prefix=injecting("flistxattr:error=EOPNOTSUPP"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFiles(drive, UNPATCHED, UNPATCHED)

    def test_undo_beside_every_temporary_name_taken(self):
        drive = self.drive(PATCHED, UNPATCHED)
        taken = [".QBASIC.EXE.undo"] + [f".QBASIC.EXE.undo-{n}" for n in range(1, 100)]
        for name in taken:
            with open(drive.file("DOS/" + name), "wb") as f:
                f.write(b"someone's")
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"File exists", result.stderr)
        self.assertIn(b"nothing changed", result.stderr)
        self.assertFiles(drive, PATCHED, UNPATCHED)
        for name in taken:
            self.assertEqual(drive.read("DOS/" + name), b"someone's")

    def test_check_predicts_what_the_run_then_does(self):
        # After --undo the kept backup blocks the run; after a run that found
        # the file at the prompt, --check finds it there too.
        drive = self.drive(PATCHED, UNPATCHED)
        self.assertEqual(korvanus(drive, "--undo").returncode, 0)
        result = korvanus(drive, "--check")
        self.assertEqual(result.stdout.decode().splitlines()[-1], REFUSES)
        run = subprocess.run(unprivileged([KORVANUS, drive.path]), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, env=environment(), timeout=60)
        self.assertIn(b"QBASIC.BAK already exists.", run.stdout)

        drive = self.drive(None, None)
        os.makedirs(drive.file("EDITORS"))
        with open(drive.file("EDITORS/QBASIC.EXE"), "wb") as f:
            f.write(UNPATCHED)
        drive.give_away()
        run = subprocess.run(unprivileged([KORVANUS, drive.path]), input=b"C:\\EDITORS\r\n",
                             stdout=subprocess.PIPE, env=environment(), timeout=60)
        self.assertIn(b"Program has been successfully patched.", run.stdout)
        for folder in ("C:\\EDITORS", " C:\\EDITORS\\ "):
            with self.subTest(folder=folder):
                result = korvanus(drive, "--check", directory=[folder])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(),
                                 f"QBASIC.EXE ({drive.file('EDITORS/QBASIC.EXE')}): already patched\n"
                                 f"QBASIC.BAK ({drive.file('EDITORS/QBASIC.BAK')}): an unpatched original\n"
                                 f"{REFUSES}\n")
        result = korvanus(drive, "--undo", directory=["C:\\EDITORS"])
        self.assertEqual(result.stdout.decode(), RESTORED.format(exe=drive.file("EDITORS/QBASIC.EXE")))

    def test_a_missing_folder_is_shown_where_it_would_lie(self):
        drive = self.drive(None, None)
        other = Drive({})
        self.addCleanup(other.remove)
        cases = [  # the folder given, where its files would be
            ("\\NOWHERE", drive.file("NOWHERE") + "/"),
            ("D:\\NOWHERE", other.file("NOWHERE") + "/"),
            ("D:NOWHERE", other.file("NOWHERE") + "/"),  # the drive's current folder is its root
            ("NOWHERE", drive.file("NOWHERE") + "/"),
            ("Q:\\NOWHERE", "Q:\\NOWHERE\\"),  # no such drive: the name as given
        ]
        for folder, where in cases:
            with self.subTest(folder=folder):
                result = subprocess.run(
                    unprivileged([KORVANUS, "--check", drive.path, folder]),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=environment(KORVANUS_DRIVES=f"D={other.path}"), timeout=60)
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stdout.decode(),
                                 f"QBASIC.EXE ({where}QBASIC.EXE): not found\n"
                                 f"QBASIC.BAK ({where}QBASIC.BAK): absent\n"
                                 f"{PREDICTIONS['missing']}\n")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_every_failure_of_the_undo_changes_nothing(self):
        cases = [  # the failed call, injected, and what --undo says
            ("write:error=ENOSPC:when=1", "cannot write the restored file: No space left on device"),
            ("write:retval=0:when=1", "cannot write the restored file: No space left on device"),
            ("fchmod:error=EPERM", "cannot write the restored file: Operation not permitted"),
            ("utimensat:error=EPERM", "cannot write the restored file: Operation not permitted"),
            ("fsync:error=EIO:when=1", "cannot write the restored file: Input/output error"),
            ("renameat,renameat2:error=EACCES",
             "cannot put the restored file in place: Permission denied"),
            ("flistxattr:error=EIO:when=1", "cannot write the restored file: Input/output error"),
            ("flistxattr:error=EIO:when=2", "cannot write the restored file: Input/output error"),
        ]
        for inject, said in cases:
            with self.subTest(inject):
                drive = self.drive(PATCHED, UNPATCHED)
                result = korvanus(drive, "--undo", prefix=injecting(inject))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said.encode(), result.stderr)
                self.assertIn(b"nothing changed", result.stderr)
                self.assertFiles(drive, PATCHED, UNPATCHED)
                self.assertEqual(sorted(os.listdir(drive.file("DOS"))), ["QBASIC.BAK", "QBASIC.EXE"])

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_folder_that_cannot_be_synced_is_said(self):
        drive = self.drive(PATCHED, UNPATCHED)
        result = korvanus(drive, "--undo", prefix=injecting("fsync:error=EIO:when=2"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"restored, but the folder could not be synced: Input/output error",
                      result.stderr)
        self.assertEqual(result.stdout.decode(), RESTORED.format(exe=drive.file(EXE)))
        # Into one pipe, the warning comes after what it qualifies.
        drive = self.drive(PATCHED, UNPATCHED)
        result = subprocess.run(unprivileged([*injecting("fsync:error=EIO:when=2"), KORVANUS,
                                              "--undo", drive.path]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=environment(), timeout=60)
        self.assertTrue(result.stdout.startswith(RESTORED.format(exe=drive.file(EXE)).encode()),
                        result.stdout)
        self.assertFiles(drive, UNPATCHED, UNPATCHED)

    def test_what_check_says_of_files_it_cannot_use(self):
        def directory(drive):
            os.remove(drive.file(EXE))
            os.mkdir(drive.file(EXE))

        def unreadable(drive):
            os.chmod(drive.file(EXE), 0)

        def closed_folder(drive):
            os.chmod(drive.file("DOS"), 0)
            self.addCleanup(os.chmod, drive.file("DOS"), 0o755)

        def also_in_the_root(drive):
            with open(drive.file("QBASIC.EXE"), "wb") as f:
                f.write(b"other")

        def huge(drive):  # sparse: read whole, it would not fit the limit below
            os.truncate(drive.file(EXE), 1 << 31)

        def backup_a_folder(drive):
            os.mkdir(drive.file(BAK))

        def backup_unreadable(drive):
            with open(drive.file(BAK), "wb") as f:
                f.write(UNPATCHED)
            os.chmod(drive.file(BAK), 0)

        unpatched = "the expected MS-DOS 6.0 file, not patched yet"
        asks = PREDICTIONS["missing"]
        fails = "A run would fail at the backup."
        cases = [  # name, what is done to the drive, what is said of QBASIC.EXE, of QBASIC.BAK, of a run
            ("a_folder", directory, "not a regular file", "absent", asks),
            ("unreadable", unreadable, "cannot be read: Permission denied", "absent", asks),
            ("in_a_closed_folder", closed_folder, "cannot be read: Permission denied",
             "cannot be read: Permission denied", asks),
            ("also_in_the_root", also_in_the_root, unpatched, "absent", PREDICTIONS["unpatched"]),
            ("huge", huge, "not the expected file: 196608 or more bytes, not 194309", "absent",
             PREDICTIONS["short"]),
            ("backup_a_folder", backup_a_folder, unpatched, "something else: not a regular file", fails),
            ("backup_unreadable", backup_unreadable, unpatched, "cannot be read: Permission denied",
             fails),
        ]
        for name, change, exe_says, bak_says, run_says in cases:
            with self.subTest(name):
                drive = self.drive(UNPATCHED, None)
                change(drive)
                result = korvanus(drive, "--check", prefix=("prlimit", f"--as={256 << 20}"))
                self.assertEqual(result.stdout.decode().splitlines(),
                                 [f"QBASIC.EXE ({drive.file(EXE)}): {exe_says}",
                                  f"QBASIC.BAK ({drive.file(BAK)}): {bak_says}", run_says],
                                 result.stderr)

    def test_undo_leaves_a_target_reached_by_a_link_alone(self):
        drive = self.drive(None, UNPATCHED)
        os.makedirs(drive.file("IMAGES"))
        with open(drive.file("IMAGES/QB.EXE"), "wb") as f:
            f.write(PATCHED)
        os.symlink("../IMAGES/QB.EXE", drive.file(EXE))
        result = korvanus(drive, "--undo")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"korvanus: --undo: QBASIC.EXE is a symbolic link; restore"
                         b" the file it leads to by hand; nothing changed\n")
        self.assertEqual(os.readlink(drive.file(EXE)), "../IMAGES/QB.EXE")
        self.assertEqual(drive.read("IMAGES/QB.EXE"), PATCHED)
        self.assertEqual(drive.read(BAK), UNPATCHED)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_file_that_cannot_be_read_is_said(self):
        drive = self.drive(PATCHED, UNPATCHED)
        result = korvanus(drive, "--check", prefix=injecting("read:error=EIO"))
        self.assertEqual(result.returncode, 3)
        self.assertIn(b"QBASIC.EXE (" + drive.file(EXE).encode() + b"): cannot be read: "
                      b"Input/output error", result.stdout)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_an_undo_killed_at_any_step_leaves_one_whole_file(self):
        probe = self.drive(PATCHED, UNPATCHED)
        counted = korvanus(probe, "--undo", prefix=("strace", "-f", "-qq", "-c", "-o", "/dev/null"))
        if counted.returncode != 0:
            self.skipTest("strace cannot trace here: " + counted.stderr.decode(errors="replace")[:200])
        kills = 0
        for step in range(1, 400):
            drive = self.drive(PATCHED, UNPATCHED)
            result = korvanus(drive, "--undo", prefix=(
                "strace", "-qq", "-o", "/dev/null", "-e", "trace=all",
                "-e", f"inject=all:signal=SIGKILL:when={step}"))
            if result.returncode == 0:
                break  # the undo ran to its end before the step-th call
            kills += 1
            with self.subTest(step=step):
                self.assertIn(drive.read(EXE), (PATCHED, UNPATCHED), "a mix of the two files")
                self.assertEqual(drive.read(BAK), UNPATCHED)
        self.assertGreater(kills, 10)


if __name__ == "__main__":
    unittest.main()
