"""KORVANUS.COM in DOSBox: the same table of runs as on the host, byte for
byte, and a run against DOSBox's own command interpreter."""
import os
import struct
import unittest
import zipfile

import dosbox
import render_screen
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

    def test_command_line_is_ignored(self):
        outputs = []
        for tail in ("", " /? --help extra words"):
            drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
            self.addCleanup(drive.remove)
            install_programs(drive)
            run(drive, ["ver set 6 0", "set COMSPEC=C:\\KORVCMD.COM",
                        f"KORVANUS.COM{tail} < IN.TXT > OUT.TXT"])
            outputs.append(drive.read("OUT.TXT"))
            self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
        self.assertEqual(outputs[0], outputs[1])

    def test_the_zip_recipe_works_wherever_it_is_unpacked(self):
        # The zip unpacked into C:\TOOLS\KORVANUS, run as KORVANUS.TXT says.
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
        self.addCleanup(drive.remove)
        archive = [n for n in os.listdir(dosbox.DOS_BUILD) if n.endswith(".zip")]
        self.assertEqual(len(archive), 1, archive)
        with zipfile.ZipFile(os.path.join(dosbox.DOS_BUILD, archive[0])) as z:
            z.extractall(drive.file("TOOLS/KORVANUS"))
        drive.give_away()
        run(drive, ["cd \\TOOLS\\KORVANUS", "ver set 6 0", "set COMSPEC=KORVCMD.COM",
                    "KORVANUS < C:\\IN.TXT > C:\\OUT.TXT"])
        self.assertTrue(drive.read("OUT.TXT").endswith(b"Program has been successfully patched.\r\n"),
                        drive.read("OUT.TXT"))
        self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)

    def test_korvcmd_reports_the_version_dos_gives(self):
        drive = Drive({})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVCMD.COM"])
        run(drive, ["KORVCMD.COM /C VER >DEFAULT.TXT", "ver set 6 22",
                    "KORVCMD.COM /C VER >V622.TXT"])
        self.assertEqual(drive.read("DEFAULT.TXT"), scenarios.ver_output("5.00"))
        self.assertEqual(drive.read("V622.TXT"), scenarios.ver_output("6.22"))


GAP = 0xFFFF  # one flush of the keyboard stops here
ENTER, ESCAPE, BACKSPACE, CTRL_C = 0x1C0D, 0x011B, 0x0E08, 0x2E03


def keys(text):
    return [ord(c) for c in text]


class Screen:
    """SCREEN.BIN as SCRDUMP.COM writes it."""

    def __init__(self, data):
        self.columns, self.rows, row, column, self.exit_status = data[:5]
        self.cursor = (row, column)
        self.cells = data[5:]

    def row(self, n):
        """Row n, from 1, decoded as code page 437, trailing blanks removed."""
        start = (n - 1) * self.columns * 2
        return bytes(self.cells[start:start + self.columns * 2:2]).decode("cp437").rstrip()

    def attributes(self):
        return set(self.cells[1::2])


@unittest.skipUnless(dosbox.available(), "DOSBox is not installed")
class OnTheDosConsole(unittest.TestCase):
    def run_on_console(self, files, key_codes=(), comspec="C:\\KORVCMD.COM"):
        drive = Drive(dict(files, **{"KEYS.BIN": struct.pack(f"<{len(key_codes)}H", *key_codes)}))
        self.addCleanup(drive.remove)
        install_programs(drive, dosbox.PROGRAMS + ("SCRDUMP.COM",))
        result = run(drive, ["ver set 6 0", f"set COMSPEC={comspec}", "SCRDUMP.COM"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        screen = Screen(drive.read("SCREEN.BIN"))
        self.assertEqual(screen.exit_status, 0)
        return drive, screen

    def test_successful_run(self):
        drive, screen = self.run_on_console({scenarios.EXE: scenarios.UNPATCHED})
        self.assertEqual([screen.row(n) for n in range(1, 9)], [
            scenarios.TITLE.decode(), "\u2550" * 70, "", "",
            "Backing up QBASIC.EXE to QBASIC.BAK...",
            "Backup complete.  Original version saved as QBASIC.BAK", "",
            "Program has been successfully patched."])
        self.assertEqual(screen.cells[80 * 2:80 * 2 + 140:2], b"\xcd" * 70)
        self.assertEqual([screen.row(n) for n in range(9, 26)], [""] * 17)
        self.assertEqual(screen.attributes(), {7})
        self.assertEqual(screen.cursor, (8, 0))
        self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
        # The picture of it, as in the README.
        picture = render_screen.render(drive.read("SCREEN.BIN"), drive.read("FONT.BIN"))
        self.assertEqual(picture[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", picture[16:24]), (720, 400))

    def test_reply_typed_at_the_prompt(self):
        drive, screen = self.run_on_console(
            {"QB/QBASIC.EXE": scenarios.UNPATCHED},
            keys("X:\\JUNK") + [ESCAPE] + keys("C:\\QBB") + [BACKSPACE, ENTER])
        self.assertEqual(screen.row(4), "Cannot find QBASIC.EXE.")
        self.assertEqual(screen.row(5), "enter drive:directoryname...C:\\QB")
        self.assertEqual(screen.row(10), "Program has been successfully patched.")
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_ctrl_c_at_the_prompt(self):
        drive, screen = self.run_on_console(
            {"QB/QBASIC.EXE": scenarios.UNPATCHED},
            keys("C:") + [CTRL_C] + keys("typed ahead") + [GAP, GAP] + keys("y"))
        self.assertEqual(screen.row(5), "enter drive:directoryname...C:*Break*")
        self.assertEqual(screen.row(6), "Hit any key to return to system")
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.UNPATCHED)

    def test_failure_report_and_key_wait(self):
        drive, screen = self.run_on_console({scenarios.EXE: scenarios.UNPATCHED},
                                            [GAP] + keys("y"), comspec="C:\\NONE.COM")
        self.assertEqual(screen.row(4), "")
        self.assertRegex(screen.row(5) + screen.row(6),
                         r"^Illegal function call in line No line number in module KORVANUS"
                         r" at address [0-9A-F]{4}:[0-9A-F]{4}$")
        self.assertEqual(screen.row(7), "")
        self.assertEqual(screen.row(8), "Hit any key to return to system")


if __name__ == "__main__":
    unittest.main()
