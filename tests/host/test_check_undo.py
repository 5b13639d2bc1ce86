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
    ("original", UNPATCHED, "an unpatched original"),
    ("patched_copy", PATCHED, "a patched copy, not the original"),
    ("other", b"something else", "something else: 14 bytes"),
]


def korvanus(drive, *args, prefix=()):
    return subprocess.run(unprivileged([*prefix, KORVANUS, *args, drive.path]),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment(), timeout=60)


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
                    exe = f"QBASIC.EXE ({drive.file(EXE)}): {target_says}"
                    self.assertEqual(result.stdout.decode(),
                                     f"{exe}\nQBASIC.BAK ({drive.file(BAK)}): {backup_says}\n")
                    self.assertEqual(result.returncode, status)
                    self.assertFiles(drive, target, backup)
                    self.assertEqual(sorted(os.listdir(drive.file("DOS"))), before)

                    result = korvanus(drive, "--undo")
                    restores = target_name == "patched" and backup_name == "original"
                    self.assertEqual(result.returncode, 0 if restores else 1, result.stderr)
                    if restores:
                        self.assertEqual(result.stdout.decode(), f"QBASIC.EXE ({drive.file(EXE)}):"
                                         " restored from QBASIC.BAK, which is kept\n")
                        self.assertFiles(drive, UNPATCHED, UNPATCHED)
                    else:
                        self.assertEqual(result.stdout, b"")
                        self.assertIn(b"korvanus: --undo: ", result.stderr)
                        self.assertIn(b"; nothing changed\n", result.stderr)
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
