"""KORVANUS.COM on a real DOS kernel booted in QEMU, one boot per case:
the shared table of runs byte for byte, the console cases, the kernel's own
shell, the device errors only a real kernel raises, and what the run must
put back. KERNEL names the kernel (freedos or msdos4), KERNEL_IMAGE its boot
diskette, DOS_BUILD the folder of the .COM files."""
import concurrent.futures
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "dos"))
import qemu_dos  # noqa: E402
import scenarios  # noqa: E402
from console_cases import ConsoleCases, Screen  # noqa: E402
from scenarios import (BACKED_UP, BACKING_UP, BACKUP_EXISTS, BANNER, CANNOT_BACK_UP, EXE,  # noqa: E402
                       BAK, NOT_FOUND, PROMPT, RESULT, SUCCESS, WRONG_SYSTEM, report)

KERNEL = os.environ.get("KERNEL", "freedos")
IMAGE = os.environ.get("KERNEL_IMAGE", "")
DOS_BUILD = os.environ.get("DOS_BUILD", "")

SHELL = "SHELL=A:\\COMMAND.COM A:\\ /E:1024 /P\n"
CONFIG = {
    # /F /N: no pause for the F5 and F8 keys at boot.
    "freedos": "SWITCHES=/F /N\nFILES=20\nBUFFERS=20\nVERSION=6.0\n" + SHELL,
    "msdos4": "FILES=20\nBUFFERS=20\n" + SHELL,
}


def program(name):
    with open(os.path.join(DOS_BUILD, name), "rb") as f:
        return f.read()


def map_symbol(name):
    """A symbol's value in KORVANUS.COM's link map."""
    with open(os.path.join(DOS_BUILD, "KORVANUS.COM.map")) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[1] == name:
                return int(fields[0], 16)
    raise AssertionError(f"{name} not in the map")


def footprint_paragraphs():
    """The memory kept during a command as tools/footprint.sh figures it:
    the program's segment up to __memory_end, in paragraphs."""
    return (map_symbol("__memory_end") + 15) // 16


def version_lines(version):
    """What AUTOEXEC sets for KORVCMD to report version: FreeDOS reports
    6.00 itself (VERSION=6.0); MS-DOS 4.00 has only the setting."""
    if KERNEL == "freedos" and version == "6.00":
        return ""
    return f"SET KORVCMD_VERSION={version}\n"


def autoexec(body, comspec="C:\\KORVCMD.COM", version="6.00"):
    return ("@ECHO OFF\nC:\nCD \\\n" + version_lines(version) + f"SET COMSPEC={comspec}\n"
            + body + "\nSET COMSPEC=A:\\COMMAND.COM\n")


class Run:
    """One boot's machine and what came back."""

    def __init__(self, files, body, comspec="C:\\KORVCMD.COM", version="6.00", read_only=(),
                 programs=("KORVANUS.COM", "KORVCMD.COM"), floppy_files=None,
                 floppy_read_only=False, second_floppy=False, prepare=None, config=None):
        self.machine = qemu_dos.Machine(IMAGE, KERNEL)
        try:
            for name in programs:
                self.machine.put_c(name, program(name))
            for name, data in files.items():
                self.machine.put_c(name, data, "+r" if name in read_only else "")
            for name, data in (floppy_files or {}).items():
                self.machine.put_a(name, data)
            if isinstance(second_floppy, dict):  # a diskette in B: holding these files
                for name, data in second_floppy.items():
                    self.machine.put_b(name, data)
            if prepare:
                prepare(self.machine)
            self.boot = self.machine.boot(config or CONFIG[KERNEL], autoexec(body, comspec, version),
                                          floppy_read_only=floppy_read_only,
                                          second_floppy=second_floppy)
        except BaseException:
            # The caller never gets the run to remove: a fixture that fails
            # (a monitor that does not answer the eject) leaves no folder.
            self.machine.remove()
            raise

    def read(self, name):
        return self.machine.get_c(name)

    def extract(self):
        """Drive C's files in a host folder, for the shared checks."""
        folder = tempfile.mkdtemp(prefix="korvanus-c-")
        qemu_dos.mtools("mcopy", "-s", "-n", "-i", self.machine.disk_spec, "::/*", folder,
                        check=False)
        return folder

    def remove(self):
        self.machine.remove()


class KernelTest(unittest.TestCase):
    def start(self, *args, **kwargs):
        run = Run(*args, **kwargs)
        self.addCleanup(run.remove)
        self.assertTrue(run.boot.finished, run.boot.why_not())
        return run

    def assertOutput(self, run, expected, name="OUT.TXT"):
        self.assertEqual(scenarios.masked(run.read(name) or b"(no OUT.TXT)"), expected)


class SharedTable(KernelTest):
    def test_scenarios(self):
        def boot(s):
            comspec, extra = scenarios.dos_comspec(s)
            return Run(dict(s.files, **extra, **{"IN.TXT": s.stdin}),
                       "KORVANUS < IN.TXT > OUT.TXT", comspec, s.version, s.read_only)

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = list(pool.map(boot, scenarios.SCENARIOS))
        for s, run in zip(scenarios.SCENARIOS, runs):
            self.addCleanup(run.remove)
            with self.subTest(s.name):
                self.assertTrue(run.boot.finished, run.boot.why_not())
                self.assertOutput(run, s.output)
                folder = run.extract()
                self.addCleanup(shutil.rmtree, folder)
                scenarios.check_files(self, folder, s)


class CopyOfTheFile(KernelTest):
    def test_backup_keeps_the_date_and_time_of_the_original(self):
        stamp = time.mktime((2001, 2, 3, 4, 6, 8, 0, 0, -1))  # DOS keeps even seconds
        run = self.start({"IN.TXT": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         prepare=lambda m: m.put_c(EXE, scenarios.UNPATCHED, mtime=stamp))
        self.assertTrue(run.read("OUT.TXT").endswith(SUCCESS), run.read("OUT.TXT"))
        self.assertEqual(run.read(BAK), scenarios.UNPATCHED)
        self.assertEqual(run.machine.stamp_c(BAK), stamp)


    def test_korvcmd_copies_a_file_whole_but_never_onto_itself_nor_a_device(self):
        run = self.start({EXE: scenarios.UNPATCHED, **scenarios.ONTO_LONGER_FILES}, "\n".join(
            [f"KORVCMD /C COPY {arguments} >{name[:8].upper()}.TXT"
             for name, arguments, _ in scenarios.DOS_COPY_REFUSALS]
            + [f"KORVCMD /C COPY {scenarios.ONTO_LONGER} >LONGER.TXT"]))
        for name, arguments, output in scenarios.DOS_COPY_REFUSALS:
            with self.subTest(name):
                self.assertEqual(run.read(name[:8].upper() + ".TXT"), output)
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)
        self.assertIsNone(run.read("NEW.BIN"))
        self.assertEqual(run.read("LONGER.TXT"), scenarios.COPIED)
        self.assertEqual(run.read("LONG.BIN"), scenarios.ONTO_LONGER_FILES["SHORT.BIN"])


class GuardedFolders(KernelTest):
    def test_folders_named_with_the_interpreters_characters(self):
        cases = scenarios.guard_cases()
        # Made under plain names, then named as no DOS call would name them.
        files = {f"IN{i}.TXT": c.stdin for i, c in enumerate(cases)}
        files.update({f"GUARD{i}/QBASIC.EXE": scenarios.UNPATCHED for i in range(len(cases))})

        def rename(machine):
            for i, c in enumerate(cases):
                machine.rename_entry_c(f"GUARD{i}", c.folder)
        body = "\n".join(f"KORVANUS < IN{i}.TXT > OUT{i}.TXT" for i in range(len(cases)))
        run = self.start(files, body, prepare=rename)
        for i, c in enumerate(cases):
            with self.subTest(c.name):
                self.assertOutput(run, c.output, f"OUT{i}.TXT")
        for i in range(len(cases)):
            self.assertIsNone(run.read(f"GUARD{i}/QBASIC.BAK"))

    def test_a_long_name_that_the_kernel_shortens_is_found(self):
        # 144 characters, which the kernel's dot components bring down to
        # C:\Q: the prefix keeps what a reply can give, not 128 characters.
        reply = b"C:" + b"\\." * 70 + b"\\Q"
        run = self.start({"Q/QBASIC.EXE": scenarios.UNPATCHED, "IN.TXT": reply + b"\r\n"},
                         "KORVANUS < IN.TXT > OUT.TXT")
        # Found; then the COPY line is too long to run.
        self.assertOutput(run, BANNER + NOT_FOUND + PROMPT + reply + b"\r\n" + BACKING_UP
                          + report(b"Illegal function call"))
        self.assertEqual(run.read("Q/QBASIC.BAK"), b"")


class OnTheConsole(ConsoleCases, KernelTest):
    def run_on_console(self, files, key_codes=(), comspec="C:\\KORVCMD.COM", mode=""):
        keys = struct.pack(f"<{len(key_codes)}H", *key_codes)
        run = self.start(dict(files, **{"KEYS.BIN": keys}), f"SCRDUMP {mode}".strip(),
                         comspec,
                         programs=("KORVANUS.COM", "KORVCMD.COM", "SCRDUMP.COM"))
        screen = Screen(run.read("SCREEN.BIN"))
        self.assertEqual(screen.exit_status, 0)
        return run, screen


class OwnShell(KernelTest):
    def test_the_kernels_shell_is_not_ms_dos_6(self):
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         comspec="A:\\COMMAND.COM", programs=("KORVANUS.COM",))
        self.assertOutput(run, BANNER + WRONG_SYSTEM)
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)
        self.assertIsNone(run.read(BAK))
        expected = {"msdos4": b"\r\nMS-DOS Version 4.00\r\n",
                    # FreeCOM writes nothing into its target when its parent's
                    # output is a file.
                    "freedos": b""}[KERNEL]
        self.assertEqual(run.read(RESULT), expected)

    def test_the_first_string_of_the_environment_is_read(self):
        # With PATH gone, COMSPEC or KORVCMD_VERSION is the first string:
        # where MS-DOS's own shell puts COMSPEC.
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""},
                         "SET PATH=\nSET > ENV.TXT\nKORVANUS < IN.TXT > OUT.TXT")
        first = {"freedos": b"COMSPEC=", "msdos4": b"KORVCMD_VERSION="}[KERNEL]
        self.assertTrue(run.read("ENV.TXT").startswith(first), run.read("ENV.TXT"))
        self.assertOutput(run, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(run.read(EXE), scenarios.PATCHED)

    def test_without_comspec_the_root_command_com_is_run(self):
        # Run from C:\DOS, so that the root is not the current directory.
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""},
                         "CD \\DOS\n\\KORVANUS < \\IN.TXT > \\OUT.TXT\nCD \\",
                         comspec="", programs=("KORVANUS.COM",),
                         prepare=lambda m: m.put_c("COMMAND.COM", program("KORVCMD.COM")))
        self.assertOutput(run, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(run.read(EXE), scenarios.PATCHED)

    @unittest.skipUnless(KERNEL == "freedos", "the FreeDOS package is for FreeDOS")
    def test_the_freedos_package_as_installed_and_run_as_its_text_says(self):
        # The package's files where FDINST puts them, below DOSDIR; the
        # kernel reports its own version (no VERSION=), as a user's does.
        with zipfile.ZipFile(os.path.join(DOS_BUILD, "KORVANUS.ZIP")) as package:
            installed = {"FDOS/" + name: package.read(name) for name in package.namelist()}
        body = ("SET DOSDIR=C:\\FDOS\nSET PATH=C:\\FDOS\\BIN\n"
                "KORVANUS < IN.TXT > UNSET.TXT\n"
                "SET KORVCMD_VERSION=6.00\nKORVANUS < IN.TXT > OUT.TXT\nSET KORVCMD_VERSION=")
        run = self.start(dict(installed, **{EXE: scenarios.UNPATCHED, "IN.TXT": b""}), body,
                         comspec="C:\\FDOS\\BIN\\KORVCMD.COM", programs=(),
                         config=CONFIG["freedos"].replace("VERSION=6.0\n", ""))
        self.assertOutput(run, BANNER + WRONG_SYSTEM, "UNSET.TXT")
        self.assertOutput(run, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(run.read(EXE), scenarios.PATCHED)
        self.assertEqual(run.read(BAK), scenarios.UNPATCHED)


class DeviceErrors(KernelTest):
    """Each with nothing written where it must not be, and never the
    kernel's Abort, Retry, Fail question (the boot would hang on it)."""

    def test_write_protected_diskette(self):
        # The buffers that could not be written are dropped, and the current
        # drive stays C: (CD writes it). In B: the handler's drive number is
        # not the driver's code, as it is in A: (0 for both).
        for drive in "AB":
            with self.subTest(drive=drive):
                files = {EXE: scenarios.UNPATCHED}
                run = self.start({"IN.TXT": drive.encode() + b":\\DOS\r\n"},
                                 "KORVANUS < IN.TXT > OUT.TXT\nCD > C:\\WHERE.TXT",
                                 floppy_files=files if drive == "A" else None,
                                 second_floppy=files if drive == "B" else False,
                                 floppy_read_only=True)
                self.assertOutput(run, BANNER + NOT_FOUND + PROMPT + drive.encode() + b":\\DOS\r\n"
                                  + BACKING_UP + report(b"Permission denied"))
                get = run.machine.get_a if drive == "A" else run.machine.get_b
                self.assertEqual(get(EXE), scenarios.UNPATCHED)
                self.assertIsNone(get(BAK))
                self.assertEqual(run.read("WHERE.TXT"), b"C:\\\r\n")

    def test_a_bad_sector_under_the_patched_bytes(self):
        # The patch is written, its flush fails in the disk: the report says
        # so, and QBASIC.EXE is as it was beside its whole backup.
        def bad_sector(machine):
            machine.fail_writes_c(machine.sector_of_c(scenarios.UNPATCHED, scenarios.FIELD_OFFSET))
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         prepare=bad_sector)
        self.assertOutput(run, BANNER + BACKED_UP + report(b"Device I/O error"))
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)
        self.assertEqual(run.read(BAK), scenarios.UNPATCHED)

    def test_diskette_taken_out_after_the_copy(self):
        # PROBE.COM as COMSPEC has the diskette taken out once COPY is done:
        # opening the backup for its commit then meets a drive without its
        # medium, and the run ends before "Backup complete".
        run = self.start({"IN.TXT": b"B:\\DOS\r\n", "EJECT.B": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         comspec="C:\\PROBE.COM", second_floppy={EXE: scenarios.UNPATCHED},
                         programs=("KORVANUS.COM", "KORVCMD.COM", "PROBE.COM"))
        self.assertOutput(run, BANNER + NOT_FOUND + PROMPT + b"B:\\DOS\r\n" + BACKING_UP
                          + report(b"Device I/O error"))
        self.assertEqual(run.machine.get_b(EXE), scenarios.UNPATCHED)
        self.assertEqual(run.machine.get_b(BAK), scenarios.UNPATCHED)

    def test_drive_without_its_medium_at_the_prompt(self):
        run = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED, "IN.TXT": b"B:\\DOS\r\nC:\\QB\r\n"},
                         "KORVANUS < IN.TXT > OUT.TXT", second_floppy=True)
        self.assertOutput(run, BANNER + NOT_FOUND + PROMPT + b"B:\\DOS\r\n" + NOT_FOUND + PROMPT
                          + b"C:\\QB\r\n" + BACKED_UP + SUCCESS)
        self.assertEqual(run.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_full_disk_at_copy(self):
        def fill(machine):
            free = machine.free_c()
            machine.put_c("FILLER.BIN", bytes(free - 64 * 1024))
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         prepare=fill)
        self.assertOutput(run, BANNER + BACKING_UP + CANNOT_BACK_UP)
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)

    def test_full_root_directory_when_the_backup_is_created(self):
        # The run works in C:\WORK; QBASIC.EXE lies in the full root.
        def fill(machine):
            machine.fill_root_c(machine.root_entries_c() - len(machine.names_c("/")) - 1)
        run = self.start({"QBASIC.EXE": scenarios.UNPATCHED, "WORK/IN.TXT": b"C:\\\r\n"},
                         "CD \\WORK\nC:\\KORVANUS < IN.TXT > OUT.TXT", prepare=fill)
        self.assertOutput(run, BANNER + NOT_FOUND + PROMPT + b"C:\\\r\n" + BACKING_UP
                          + report(b"Too many files"), "WORK/OUT.TXT")
        self.assertEqual(run.read("QBASIC.EXE"), scenarios.UNPATCHED)
        self.assertIsNone(run.read("QBASIC.BAK"))

    def test_read_only_backup_present(self):
        run = self.start({EXE: scenarios.UNPATCHED, BAK: b"XY", "IN.TXT": b""},
                         "KORVANUS < IN.TXT > OUT.TXT", read_only=(BAK,))
        self.assertOutput(run, BANNER + BACKUP_EXISTS)
        self.assertEqual(run.read(BAK), b"XY")
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)


class PutBack(KernelTest):
    def start_under_break(self, state, body, **kwargs):
        """A run of body behind BREAK state and the probe's reading of it."""
        return self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""},
                          f"BREAK {state}\nPROBE STATE > BEFORE.TXT\n" + body, **kwargs)

    def test_break_flag_vector_and_memory_are_put_back(self):
        for state in ("ON", "OFF"):
            with self.subTest(state):
                run = self.start_under_break(
                    state, "KORVANUS < IN.TXT > OUT.TXT\nPROBE STATE > AFTER.TXT",
                    programs=("KORVANUS.COM", "KORVCMD.COM", "PROBE.COM"))
                before, after = run.read("BEFORE.TXT"), run.read("AFTER.TXT")
                self.assertTrue(before.startswith(b"BREAK=" + (b"1" if state == "ON" else b"0")),
                                before)
                self.assertEqual(after, before)
                self.assertTrue(run.read("OUT.TXT").endswith(SUCCESS))

    def test_the_systems_settings_hold_while_a_command_runs(self):
        for state in ("ON", "OFF"):
            with self.subTest(state):
                run = self.start_under_break(state, "KORVANUS < IN.TXT > OUT.TXT",
                                             comspec="C:\\PROBE.COM",
                                             programs=("KORVANUS.COM", "PROBE.COM"))
                before, during = run.read("BEFORE.TXT"), run.read("CHILD.TXT")
                self.assertIsNotNone(during, "the probe did not run")
                # The same Ctrl+Break checking and critical-error handler.
                self.assertEqual(during.rstrip(b"\r\n"), before.split(b" FREE=")[0])

    def test_files_closed_while_commands_run_and_at_the_end(self):
        # The probe as the interpreter reads KORVANUS's handle table and the
        # byte behind its command tail, then has KORVCMD do the command. It
        # starts KORVANUS with the high half of ESP set, which must not matter.
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""}, "PROBE RUN < IN.TXT > OUT.TXT",
                         comspec="C:\\PROBE.COM",
                         programs=("KORVANUS.COM", "KORVCMD.COM", "PROBE.COM"))
        self.assertOutput(run, BANNER + BACKED_UP + SUCCESS)
        self.assertEqual(run.read(EXE), scenarios.PATCHED)
        scenarios.check_files_held(self, run.read("CHILD.LOG"), run.read("RUN.TXT"))

    def test_memory_kept_while_the_interpreter_runs(self):
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""}, "KORVANUS < IN.TXT > OUT.TXT",
                         comspec="C:\\PROBE.COM", programs=("KORVANUS.COM", "PROBE.COM"))
        text = run.read("MEM.TXT")
        self.assertIsNotNone(text, "the probe did not run")
        paragraphs = int(text.decode().strip().split("=")[1], 16)
        print(f"\n{KERNEL}: KORVANUS kept {paragraphs} paragraphs ({paragraphs * 16} bytes)"
              " while the interpreter ran", file=sys.stderr)
        self.assertEqual(paragraphs, footprint_paragraphs())

    def test_stack_of_the_deepest_paths(self):
        # Room left for interrupt handlers, which run on the program's stack.
        margin = 512
        deep = "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EE"  # DirPrefix of 42
        self.assertEqual(len(deep) + 1, 42)
        cases = [  # files, standard input, how the run ends
            ({deep[3:].replace("\\", "/") + "/QBASIC.EXE": scenarios.UNPATCHED},
             deep.encode() + b"\r\n", SUCCESS),  # the COPY line of 124 characters
            ({"QB/QBASIC.EXE": scenarios.UNPATCHED}, b"C:\\Q",
             report(b"Input past end of file")),  # a failure report inside the prompt
        ]
        # The stack's deep end holds start-up bytes, the rest starts painted.
        bottom, painted, top = (map_symbol(name) for name in
                                ("__stack_bottom", "__start_up_only_end", "__stack_top"))
        for files, stdin, ending in cases:
            with self.subTest(ending=ending):
                run = self.start(dict(files, **{"IN.TXT": stdin}),
                                 f"PROBE STACK {painted:04X} {top:04X} < IN.TXT > OUT.TXT",
                                 programs=("KORVANUS.COM", "KORVCMD.COM", "PROBE.COM"))
                self.assertTrue(scenarios.masked(run.read("OUT.TXT")).endswith(ending),
                                run.read("OUT.TXT"))
                fields = dict(f.split("=") for f in run.read("STACK.TXT").decode().split())
                used, size = int(fields["USED"], 16), top - bottom
                print(f"\n{KERNEL}: {used} of {size} stack bytes used", file=sys.stderr)
                # Short of the start-up bytes, so that all the use was seen.
                self.assertLess(used, int(fields["STACK"], 16))
                self.assertLessEqual(used + margin, size)

    def test_korvcmd_with_too_little_memory_does_not_start(self):
        # Room for KORVANUS, and beside its kept block room to load KORVCMD
        # but not for its data and stack: KORVCMD's own report, on the
        # output it was given, and no result file.
        run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""},
                         "PROBE HOG 03B0 < IN.TXT > OUT.TXT",
                         programs=("KORVANUS.COM", "KORVCMD.COM", "PROBE.COM"))
        self.assertOutput(run, BANNER + report(b"Out of memory") + report(b"File not found"))
        self.assertIsNone(run.read(RESULT))
        self.assertEqual(run.read(EXE), scenarios.UNPATCHED)

    def test_too_little_memory(self):
        # The block the start-up needs: data, stack and the buffers used
        # between commands.
        needed = map_symbol("__reclaimable_paragraphs")
        cases = [  # the program's block in paragraphs (hex), output
            # Room for KORVANUS but not for the interpreter beside it.
            ("0600", BANNER + report(b"Out of memory")),
            # Some room to spare: the start-up clears nothing beyond its block.
            ("0400", BANNER + report(b"Out of memory")),
            # Just the block it needs; a paragraph less, and it must not start.
            (f"{needed:04X}", BANNER + report(b"Out of memory")),
            (f"{needed - 1:04X}", report(b"Out of memory")),
            # Room for the file, not for its data and stack.
            ("0340", report(b"Out of memory")),
        ]
        for leave, expected in cases:
            with self.subTest(leave=leave):
                run = self.start({EXE: scenarios.UNPATCHED, "IN.TXT": b""},
                                 f"PROBE HOG {leave} < IN.TXT > OUT.TXT",
                                 comspec="A:\\COMMAND.COM", programs=("KORVANUS.COM", "PROBE.COM"))
                self.assertOutput(run, expected)
                # Ended with exit status 0, also when it could not start; the
                # report's place lies in the program's segment.
                hog = dict(f.split("=") for f in run.read("HOG.TXT").decode().split())
                self.assertEqual({k: hog[k] for k in ("EXEC", "LEFT", "EXIT", "BLOCK")},
                                 {"EXEC": "0000", "LEFT": leave, "EXIT": "0000", "BLOCK": leave})
                # The arena header behind its block is whole ('M' or 'Z').
                self.assertIn(hog["ARENA"], ("004D", "005A"))
                self.assertNotEqual(hog["PSP"], "0000", "the program's PSP not found")
                place = scenarios.PLACE.search(run.read("OUT.TXT")).group(0).decode()
                segment, offset = place[len("at address "):].split(":")
                self.assertEqual(segment, hog["PSP"])
                self.assertIn(int(offset, 16), range(0x100, 0x100 + len(program("KORVANUS.COM"))))
                self.assertEqual(run.read(EXE), scenarios.UNPATCHED)
                self.assertIsNone(run.read(BAK))


def missing():
    """Why this tier cannot run here, or None."""
    reason = qemu_dos.tools_missing()
    if reason:
        return reason
    if not IMAGE or not os.path.isfile(IMAGE):
        return f"the {KERNEL} boot diskette is not at '{IMAGE}' (set it with -D{KERNEL.upper()}_IMAGE=...)"
    if not os.path.isfile(os.path.join(DOS_BUILD, "KORVANUS.COM")):
        return "the DOS programs are not built"
    return None


if __name__ == "__main__":
    reason = missing()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(77)
    unittest.main()
