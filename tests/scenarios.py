"""One table of whole runs, shared by the host and the MS-DOS tests: the
files of drive C before, what standard input holds, and what a run writes to
its redirected standard output and leaves on disk."""
import os
import re
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import make_sample  # noqa: E402

BEL = b"\x07"
TITLE = b"Patching DOS 6.0 EDIT to default to *.* instead of *.TXT in File Open."
RULE = b"\xcd" * 70
RESULT = "_RE$ULT_.$$$"
EXE = "DOS/QBASIC.EXE"
BAK = "DOS/QBASIC.BAK"
PROMPT = b"enter drive:directoryname..."
FIELD_OFFSET = make_sample.FIELD_OFFSET

UNPATCHED = make_sample.sample()
PATCHED = make_sample.sample("patched")
ABSENT = None
UNCHANGED = "unchanged"  # as before the run


def lines(*texts):
    return b"".join(t + b"\r\n" for t in texts)


BANNER = lines(TITLE, RULE, b"")
BACKING_UP = lines(b"", b"Backing up QBASIC.EXE to QBASIC.BAK...")
BACKED_UP = BACKING_UP + lines(
    b"Backup complete.  Original version saved as QBASIC.BAK", b"")
NOT_FOUND = BEL + lines(b"Cannot find QBASIC.EXE.")
SUCCESS = lines(b"Program has been successfully patched.")
WRONG_SYSTEM = BEL + lines(b"This does not appear to be MS-DOS Version 6.  Cannot proceed.")
BACKUP_EXISTS = BACKING_UP + BEL + lines(
    b"QBASIC.BAK already exists.", b"", b"Please determine why it's there,",
    b"delete it if it's not needed,", b"and then run this program again.")
CANNOT_BACK_UP = BEL + lines(b"Cannot back up QBASIC.EXE.  Cannot proceed.")
PLACE = re.compile(rb"at address [0-9A-F]{4}:[0-9A-F]{4}")


def report(text):
    return (b"\r\n" + text + b" in line No line number in module KORVANUS"
            b" at address ####:####\r\n")


def masked(output):
    """The output with the place of a failure, which depends on the build,
    replaced by a fixed mark."""
    return PLACE.sub(b"at address ####:####", output)


def ver_output(version):
    return b"\r\nMS-DOS Version " + version.encode() + b"\r\n\r\n"


COPIED = b"        1 file(s) copied\r\n"
# An interpreter that ends at once and writes nothing: int 20h on DOS.
SILENT_COM = b"\xcd\x20"


@dataclass
class Scenario:
    name: str
    output: bytes
    files: dict = field(default_factory=lambda: {EXE: UNPATCHED})
    after: dict = field(default_factory=dict)  # name: bytes, ABSENT or UNCHANGED
    stdin: bytes = b""
    version: str = "6.00"
    read_only: tuple = ()
    interpreter_missing: bool = False
    interpreter_silent: bool = False  # runs, writes no result file


SCENARIOS = [
    Scenario(
        "patched",
        BANNER + BACKED_UP + SUCCESS,
        after={EXE: PATCHED, BAK: UNPATCHED, RESULT: ABSENT}),
    Scenario(
        "wrong_system",
        BANNER + WRONG_SYSTEM,
        version="6.22",
        after={EXE: UNCHANGED, BAK: ABSENT, RESULT: ver_output("6.22")}),
    Scenario(
        "backup_already_there",
        BANNER + BACKUP_EXISTS,
        files={EXE: UNPATCHED, BAK: b"XY"},
        after={EXE: UNCHANGED, BAK: UNCHANGED, RESULT: ver_output("6.00")}),
    Scenario(
        "backup_of_one_byte_is_replaced",
        BANNER + BACKED_UP + SUCCESS,
        files={EXE: UNPATCHED, BAK: b"X"},
        after={EXE: PATCHED, BAK: UNPATCHED, RESULT: ABSENT}),
    Scenario(
        "backup_not_confirmed",
        BANNER + BACKING_UP + CANNOT_BACK_UP,
        files={EXE: UNPATCHED, BAK: b""},
        read_only=(BAK,),
        after={EXE: UNCHANGED, BAK: b""}),
    Scenario(
        "wrong_size",
        BANNER + BACKED_UP + BEL + lines(
            b"File size of QBASIC.EXE is not what was expected.  Cannot proceed."),
        files={EXE: make_sample.sample(length=194308)},
        after={EXE: UNCHANGED, BAK: make_sample.sample(length=194308), RESULT: COPIED}),
    Scenario(
        "already_patched",
        BANNER + BACKED_UP + BEL + lines(b"Program has already been patched."),
        files={EXE: PATCHED},
        after={EXE: UNCHANGED, BAK: PATCHED, RESULT: COPIED}),
    Scenario(
        "unexpected_data",
        BANNER + BACKED_UP + BEL + lines(
            b"Program does not contain expected data at location to be patched.",
            b"Cannot proceed."),
        files={EXE: make_sample.sample("lower")},
        after={EXE: UNCHANGED, BAK: make_sample.sample("lower"), RESULT: ABSENT}),
    Scenario(
        "read_only_unpatched",
        BANNER + BACKED_UP + report(b"Path/File access error"),
        read_only=(EXE,),
        after={EXE: UNCHANGED, BAK: UNPATCHED, RESULT: COPIED}),
    Scenario(
        "read_only_already_patched",
        BANNER + BACKED_UP + BEL + lines(b"Program has already been patched."),
        files={EXE: PATCHED},
        read_only=(EXE,),
        after={EXE: UNCHANGED, BAK: PATCHED, RESULT: COPIED}),
    Scenario(
        "no_interpreter",
        BANNER + report(b"Illegal function call"),
        interpreter_missing=True,
        after={EXE: UNCHANGED, BAK: ABSENT, RESULT: ABSENT}),
    Scenario(
        # An answer left by an earlier run confirms nothing: each command
        # starts without a result file.
        "stale_result_file_is_no_answer",
        BANNER + report(b"File not found"),
        files={EXE: UNPATCHED, RESULT: ver_output("6.00") + COPIED},
        interpreter_silent=True,
        after={EXE: UNCHANGED, BAK: ABSENT, RESULT: ABSENT}),
    Scenario(
        "reply_from_standard_input",
        BANNER + NOT_FOUND + PROMPT + b"C:\\QB,X\r\n\r\nRedo from start\r\n"
        + PROMPT + b"c:\\qb\r\n" + BACKED_UP
        + SUCCESS,
        files={"QB/QBASIC.EXE": UNPATCHED},
        stdin=b"C:\\QB,X\r\nc:\\qb\r\n",
        after={"QB/QBASIC.EXE": PATCHED, "QB/QBASIC.BAK": UNPATCHED, RESULT: ABSENT}),
    Scenario(
        "input_ends_mid_reply",
        BANNER + NOT_FOUND + PROMPT + report(b"Input past end of file"),
        files={"QB/QBASIC.EXE": UNPATCHED},
        stdin=b"C:\\Q",
        after={"QB/QBASIC.EXE": UNCHANGED, "QB/QBASIC.BAK": ABSENT,
               RESULT: ver_output("6.00")}),
    Scenario(
        "ctrl_c_at_the_prompt",
        BANNER + NOT_FOUND + PROMPT + b"C:*Break*",
        files={"QB/QBASIC.EXE": UNPATCHED},
        stdin=b"C:\x03\r\n",
        after={"QB/QBASIC.EXE": UNCHANGED, RESULT: ver_output("6.00")}),
]


# The characters the interpreter reads as redirection, a pipe or a
# separator: a directory with one in its name counts as not found, since
# its name would change what the COPY line does. One case each, in a folder
# that exists: name, the character, the folder.
GUARDED = [("less", "<"), ("greater", ">"), ("pipe", "|"), ("plus", "+"), ("blank", " "),
           ("tab", "\t"), ("comma", ","), ("semicolon", ";"), ("equals", "="), ("quote", '"')]


@dataclass
class GuardCase:
    name: str
    folder: str  # beneath C:\, with QBASIC.EXE in it
    stdin: bytes
    output: bytes


def guard_cases():
    cases = []
    for name, character in GUARDED:
        folder = "Q" + character + "B"
        reply = b"C:\\" + folder.encode()
        # A comma also splits the reply: the prompt asks again.
        after = (b"\r\n\r\nRedo from start\r\n" + PROMPT if character == ","
                 else b"\r\n" + NOT_FOUND + PROMPT)
        cases.append(GuardCase(name, folder, reply + b"\r\n",
                               BANNER + NOT_FOUND + PROMPT + reply + after
                               + report(b"Input past end of file")))
    return cases


def dos_comspec(scenario):
    """COMSPEC for the scenario on DOS, and the files it needs on drive C."""
    if scenario.interpreter_missing:
        return "C:\\NONE.COM", {}
    if scenario.interpreter_silent:
        return "C:\\SILENT.COM", {"SILENT.COM": SILENT_COM}
    return "C:\\KORVCMD.COM", {}


def check_files(test, drive, scenario, result_kept=True):
    """The files of drive C after a run, as the scenario says. On the host
    no end leaves the result file behind (result_kept False)."""
    for name, expected in scenario.after.items():
        if name == RESULT and not result_kept:
            expected = ABSENT
        path = os.path.join(drive, name)
        if expected is ABSENT:
            test.assertFalse(os.path.exists(path), name)
            continue
        if expected == UNCHANGED:
            expected = scenario.files[name]
        with open(path, "rb") as f:
            test.assertEqual(f.read(), expected, name)


# One file under two DOS spellings: COPY refuses before anything is
# emptied. Each: name, COPY's two arguments (QBASIC.EXE in C:\DOS, the
# current directory C:\).
ONTO_ITSELF = [("drive_letter", r"DOS\QBASIC.EXE C:\DOS\QBASIC.EXE"),
               ("dot", r"DOS\QBASIC.EXE DOS\.\QBASIC.EXE"),
               ("dot_dot", r"DOS\QBASIC.EXE DOS\..\DOS\QBASIC.EXE"),
               ("from_the_root", r"C:\DOS\QBASIC.EXE \DOS\QBASIC.EXE")]
NOT_ONTO_ITSELF = lines(b"File cannot be copied onto itself", b"        0 file(s) copied")
# On DOS a device is neither end of a copy either: each refusal (name,
# COPY's arguments, the output), NEW.BIN never made.
DOS_COPY_REFUSALS = [(name, arguments, NOT_ONTO_ITSELF) for name, arguments in ONTO_ITSELF] + [
    ("from_nul", r"NUL NEW.BIN", lines(b"File not found", b"        0 file(s) copied")),
    ("onto_nul", r"DOS\QBASIC.EXE NUL",
     lines(b"Unable to create destination", b"        0 file(s) copied"))]
# A copy onto a longer file leaves none of the old file's bytes.
ONTO_LONGER_FILES = {"SHORT.BIN": b"short", "LONG.BIN": b"long " * 200}
ONTO_LONGER = "SHORT.BIN LONG.BIN"


def check_files_held(test, child_log, run_text):
    """What PROBE.COM saw of a successful run on DOS: no file of KORVANUS's
    open while VER and COPY run, QBASIC.EXE alone while DEL runs, every
    command tail closed by a carriage return, and nothing held at the end;
    beside the handles it got from its parent, which a shell may hold."""
    fields = dict(field.split("=") for field in run_text.decode().split())
    held = int(fields["HELD"], 16)
    test.assertEqual(fields, {"EXIT": "0000", "HELD": fields["HELD"], "OPEN": fields["HELD"]})
    test.assertEqual(child_log.decode().splitlines(),
                     [f"OPEN={held:04X} END=000D"] * 2 + [f"OPEN={held + 1:04X} END=000D"])
