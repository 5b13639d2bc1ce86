"""KORVANUS.COM in DOSBox: the same table of runs as on the host, byte for
byte, and a run against DOSBox's own command interpreter."""
import os
import re
import shutil
import struct
import sys
import unittest
import zipfile

import dosbox
from console_cases import ConsoleCases, Screen
from dosbox import install_programs, run, version_command
import scenarios
from drive import Drive


@unittest.skipUnless(dosbox.available(), "DOSBox is not installed")
class InDosBox(unittest.TestCase):
    def run_scenario(self, s):
        comspec, extra = scenarios.dos_comspec(s)
        drive = Drive(dict(s.files, **extra, **{"IN.TXT": s.stdin}), s.read_only)
        self.addCleanup(drive.remove)
        install_programs(drive)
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

    def test_folders_named_with_the_interpreters_characters(self):
        for case in scenarios.guard_cases():
            with self.subTest(case.name):
                drive = Drive({case.folder + "/QBASIC.EXE": scenarios.UNPATCHED,
                               "IN.TXT": case.stdin})
                self.addCleanup(drive.remove)
                install_programs(drive)
                run(drive, ["ver set 6 0", "set COMSPEC=C:\\KORVCMD.COM",
                            "KORVANUS.COM < IN.TXT > OUT.TXT"])
                self.assertEqual(scenarios.masked(drive.read("OUT.TXT")), case.output)
                self.assertEqual(drive.read(case.folder + "/QBASIC.EXE"), scenarios.UNPATCHED)
                self.assertFalse(os.path.exists(drive.file(case.folder + "/QBASIC.BAK")))

    def test_without_comspec_the_interpreter_is_sought_in_the_root(self):
        # The whole environment is searched, and no further than its end.
        # Run from C:\DOS, so that the root is not the current directory.
        patched = scenarios.BANNER + scenarios.BACKED_UP + scenarios.SUCCESS
        for name, root, output in [
                ("none_there", {}, scenarios.BANNER + scenarios.report(b"Illegal function call")),
                ("korvcmd_there", {"COMMAND.COM": "KORVCMD.COM"}, patched)]:
            with self.subTest(name):
                drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
                self.addCleanup(drive.remove)
                install_programs(drive, ["KORVANUS.COM"])
                for there, program in root.items():
                    shutil.copy(os.path.join(dosbox.DOS_BUILD, program), drive.file(there))
                drive.give_away()
                run(drive, ["ver set 6 0", "set COMSPEC=", "cd \\DOS",
                            "\\KORVANUS.COM < \\IN.TXT > \\OUT.TXT"])
                self.assertEqual(scenarios.masked(drive.read("OUT.TXT")), output)
                self.assertEqual(drive.read(scenarios.EXE),
                                 scenarios.PATCHED if root else scenarios.UNPATCHED)

    def test_comspec_as_the_first_string_of_the_environment(self):
        # Where MS-DOS's own shell puts it: DOSBox's first strings removed.
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
        self.addCleanup(drive.remove)
        install_programs(drive)
        run(drive, ["ver set 6 0", "set PATH=", "set BLASTER=", "set COMSPEC=C:\\KORVCMD.COM",
                    "set > ENV.TXT", "KORVANUS.COM < IN.TXT > OUT.TXT"])
        self.assertTrue(drive.read("ENV.TXT").startswith(b"COMSPEC="))
        self.assertEqual(drive.read("OUT.TXT"),
                         scenarios.BANNER + scenarios.BACKED_UP + scenarios.SUCCESS)
        self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)

    def test_dosbox_command_interpreter_is_not_ms_dos_6(self):
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVANUS.COM"])
        result = run(drive, ["ver set 6 0", "KORVANUS.COM < IN.TXT > OUT.TXT"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(drive.read("OUT.TXT"), scenarios.BANNER + scenarios.WRONG_SYSTEM)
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

    def test_the_zip_recipe_works_from_any_directory(self):
        # KORV100.ZIP unpacked into C:\KORVANUS and run from C:\ and from
        # another directory, as KORVANUS.TXT says, COMSPEC set back after.
        archive = [n for n in os.listdir(dosbox.DOS_BUILD) if re.fullmatch(r"KORV\d+\.ZIP", n)]
        self.assertEqual(len(archive), 1, archive)
        for where in ("C:\\", "C:\\WORK"):
            with self.subTest(where):
                drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b"", "WORK/X": b""})
                self.addCleanup(drive.remove)
                with zipfile.ZipFile(os.path.join(dosbox.DOS_BUILD, archive[0])) as z:
                    z.extractall(drive.file("KORVANUS"))
                drive.give_away()
                run(drive, [f"cd {where}", "ver set 6 0", "SET COMSPEC=C:\\KORVANUS\\KORVCMD.COM",
                            "C:\\KORVANUS\\KORVANUS < C:\\IN.TXT > C:\\OUT.TXT",
                            "SET COMSPEC=Z:\\COMMAND.COM", "VER > C:\\AFTER.TXT"])
                self.assertTrue(drive.read("OUT.TXT").endswith(scenarios.SUCCESS),
                                drive.read("OUT.TXT"))
                self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
                self.assertIn(b"DOSBox", drive.read("AFTER.TXT"))

    def test_korvcmd_copies_a_file_whole_but_never_onto_itself_nor_a_device(self):
        # A longer target is cut to the source's length: DOS's write of no
        # bytes sets the end of the file.
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, **scenarios.ONTO_LONGER_FILES})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVCMD.COM"])
        run(drive, [f"KORVCMD.COM /C COPY {arguments} >{name[:8].upper()}.TXT"
                    for name, arguments, _ in scenarios.DOS_COPY_REFUSALS]
            + [f"KORVCMD.COM /C COPY {scenarios.ONTO_LONGER} >LONGER.TXT"])
        for name, arguments, output in scenarios.DOS_COPY_REFUSALS:
            with self.subTest(name):
                self.assertEqual(drive.read(name[:8].upper() + ".TXT"), output)
        self.assertEqual(drive.read(scenarios.EXE), scenarios.UNPATCHED)
        self.assertFalse(os.path.exists(drive.file("NEW.BIN")))
        self.assertEqual(drive.read("LONGER.TXT"), scenarios.COPIED)
        self.assertEqual(drive.read("LONG.BIN"), scenarios.ONTO_LONGER_FILES["SHORT.BIN"])

    def test_files_closed_while_commands_run_and_at_the_end(self):
        # As on the kernels: the probe as the interpreter reads KORVANUS's
        # handle table and the byte behind its command tail; ESP's high half
        # set when KORVANUS starts.
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED, "IN.TXT": b""})
        self.addCleanup(drive.remove)
        install_programs(drive, dosbox.PROGRAMS + ("PROBE.COM",))
        run(drive, ["ver set 6 0", "set COMSPEC=C:\\PROBE.COM", "PROBE.COM RUN < IN.TXT > OUT.TXT"])
        self.assertEqual(drive.read("OUT.TXT"),
                         scenarios.BANNER + scenarios.BACKED_UP + scenarios.SUCCESS)
        scenarios.check_files_held(self, drive.read("CHILD.LOG"), drive.read("RUN.TXT"))

    def test_korvcmd_reports_the_version_dos_gives(self):
        drive = Drive({})
        self.addCleanup(drive.remove)
        install_programs(drive, ["KORVCMD.COM"])
        # Each digit of its own: in 6.20 and 3.30 the tens differ from the units.
        versions = {"6.22": "V622.TXT", "6.20": "V620.TXT", "3.30": "V330.TXT"}
        commands = ["KORVCMD.COM /C VER >DEFAULT.TXT"]
        for version, name in versions.items():
            commands += [version_command(version), f"KORVCMD.COM /C VER >{name}"]
        run(drive, commands)
        self.assertEqual(drive.read("DEFAULT.TXT"), scenarios.ver_output("5.00"))
        for version, name in versions.items():
            self.assertEqual(drive.read(name), scenarios.ver_output(version))


@unittest.skipUnless(dosbox.available(), "DOSBox is not installed")
class OnTheDosConsole(ConsoleCases, unittest.TestCase):
    def run_on_console(self, files, key_codes=(), comspec="C:\\KORVCMD.COM", mode=""):
        drive = Drive(dict(files, **{"KEYS.BIN": struct.pack(f"<{len(key_codes)}H", *key_codes)}))
        self.addCleanup(drive.remove)
        install_programs(drive, dosbox.PROGRAMS + ("SCRDUMP.COM",))
        result = run(drive, ["ver set 6 0", f"set COMSPEC={comspec}",
                             f"SCRDUMP.COM {mode}".strip()])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        screen = Screen(drive.read("SCREEN.BIN"))
        self.assertEqual(screen.exit_status, 0)
        return drive, screen


if __name__ == "__main__":
    if not dosbox.available():
        print("SKIPPED: DOSBox is not installed (tools/install-deps.sh test installs it)")
        sys.exit(77)
    unittest.main()
