"""KORVANUS.COM in DOSBox: the same table of runs as on the host, byte for
byte, and a run against DOSBox's own command interpreter."""
import os
import unittest

import dosbox
from dosbox import install_programs, run, version_command
import scenarios
from drive import Drive


@unittest.skipUnless(dosbox.available(), "DOSBox is not installed")
class InDosBox(unittest.TestCase):
    def run_scenario(self, s):
        drive = Drive(dict(s.files, **{"IN.TXT": s.stdin}), s.read_only)
        self.addCleanup(drive.remove)
        install_programs(drive)
        comspec = "C:\\NONE.COM" if s.interpreter_missing else "C:\\KORVCMD.COM"
        result = run(drive, [version_command(s.version), f"set COMSPEC={comspec}",
                             "KORVANUS.COM < IN.TXT > OUT.TXT"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        return drive

    def test_scenarios(self):
        for s in scenarios.SCENARIOS:
            with self.subTest(s.name):
                drive = self.run_scenario(s)
                self.assertEqual(scenarios.masked(drive.read("OUT.TXT")), s.output)
                scenarios.check_files(self, drive.path, s)

    def test_dosbox_command_interpreter_is_not_ms_dos_6(self):
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVANUS.COM"])
        result = run(drive, ["ver set 6 0", "KORVANUS.COM < IN.TXT > OUT.TXT"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(drive.read("OUT.TXT"), scenarios.BANNER + scenarios.BEL + scenarios.lines(
            b"This does not appear to be MS-DOS Version 6.  Cannot proceed."))
        self.assertIn(b"DOSBox", drive.read(scenarios.RESULT))
        self.assertEqual(drive.read(scenarios.EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file(scenarios.BAK)))

    def test_korvcmd_reports_the_version_dos_gives(self):
        drive = Drive({})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVCMD.COM"])
        run(drive, ["KORVCMD.COM /C VER >DEFAULT.TXT", "ver set 6 22",
                    "KORVCMD.COM /C VER >V622.TXT"])
        self.assertEqual(drive.read("DEFAULT.TXT"), scenarios.ver_output("5.00"))
        self.assertEqual(drive.read("V622.TXT"), scenarios.ver_output("6.22"))


if __name__ == "__main__":
    unittest.main()
