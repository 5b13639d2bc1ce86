"""Every way a run ends, on the host, with redirected output compared byte
for byte and the files checked afterwards."""
import os
import shutil
import unittest

from hostrun import Drive, environment, run
import scenarios


class EveryEnd(unittest.TestCase):
    def test_scenarios(self):
        for s in scenarios.SCENARIOS:
            with self.subTest(s.name):
                drive = Drive(s.files, s.read_only)
                try:
                    comspec = (drive.file("NONE.COM") if s.interpreter_missing
                               else shutil.which("true") if s.interpreter_silent else None)
                    status, out = run(drive, s.stdin, environment(comspec, s.version))
                    self.assertEqual(status, 0)
                    self.assertEqual(scenarios.masked(out), s.output)
                    scenarios.check_files(self, drive.path, s, result_kept=False)
                finally:
                    drive.remove()

    def test_second_run_finds_the_backup(self):
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
        try:
            run(drive)
            status, out = run(drive)
            self.assertEqual(status, 0)
            self.assertIn(scenarios.BACKUP_EXISTS, out)
            self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
            self.assertEqual(drive.read(scenarios.BAK), scenarios.UNPATCHED)
            # With the backup gone, the patch is found done already.
            os.remove(drive.file(scenarios.BAK))
            status, out = run(drive)
            self.assertTrue(out.endswith(b"\x07Program has already been patched.\r\n"))
        finally:
            drive.remove()

    def test_drive_map_and_lower_case_names(self):
        other = Drive({"tools/dos/qbasic.exe": scenarios.UNPATCHED})
        drive = Drive({})
        try:
            env = environment(KORVANUS_DRIVES=f"D={other.path}")
            status, out = run(drive, b"d:\\TOOLS\\DOS\r", env)
            self.assertEqual(status, 0)
            self.assertTrue(out.endswith(scenarios.SUCCESS), out)
            self.assertEqual(other.read("tools/dos/qbasic.exe"), scenarios.PATCHED)
            self.assertEqual(other.read("tools/dos/QBASIC.BAK"), scenarios.UNPATCHED)
        finally:
            other.remove()
            drive.remove()


if __name__ == "__main__":
    unittest.main()
