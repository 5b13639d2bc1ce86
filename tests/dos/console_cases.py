"""The console cases of KORVANUS.COM, read back from display memory by
SCRDUMP.COM: shared by the DOSBox tier and the real-kernel tier. A test
class mixes ConsoleCases in and provides run_on_console(files, key_codes,
comspec, mode), which returns (drive, screen): drive.read(name) gives a
file of drive C after the run; mode is SCRDUMP's word ("", ZERO, FIFTY,
MONO or BREAK)."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import render_screen  # noqa: E402
import scenarios  # noqa: E402

GAP = 0xFFFF  # one flush of the keyboard stops here
ENTER, ESCAPE, BACKSPACE, CTRL_C, CTRL_BREAK = 0x1C0D, 0x011B, 0x0E08, 0x2E03, 0x0000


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



class Cursor:
    """CURSOR.BIN as SCRDUMP.COM writes it: the BIOS cursor's shape before
    and after the run and DOS's Ctrl+Break checking after it, and at each
    key read the cursor's shape and place and the checking."""
    HIDDEN = 0x2000  # CH bit 5

    def __init__(self, data):
        self.before, self.after, self.break_after = struct.unpack_from("<HHH", data)
        self.reads = [struct.unpack_from("<HHH", data, at) for at in range(6, len(data), 6)]

    def visible_at_reads(self):
        return [not shape & self.HIDDEN for shape, _, _ in self.reads]

    def places_at_reads(self):
        """(row, column), from 0, at each key read."""
        return [(place >> 8, place & 0xFF) for _, place, _ in self.reads]

    def break_checking_at_reads(self):
        return [bool(checking) for _, _, checking in self.reads]


class ConsoleCases:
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
        cursor = Cursor(drive.read("CURSOR.BIN"))
        self.assertFalse(cursor.before & Cursor.HIDDEN)
        self.assertEqual(cursor.after, cursor.before)  # the shape it had, shown
        self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
        # The picture of it, as in the README.
        picture = render_screen.render(drive.read("SCREEN.BIN"), drive.read("FONT.BIN"))
        self.assertEqual(picture[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", picture[16:24]), (720, 400))

    def test_reply_typed_at_the_prompt(self):
        # With DOS's Ctrl+Break checking on, which the run turns off.
        drive, screen = self.run_on_console(
            {"QB/QBASIC.EXE": scenarios.UNPATCHED},
            keys("X:\\JUNK") + [ESCAPE] + keys("C:\\QBB") + [BACKSPACE, ENTER], mode="BREAK")
        self.assertEqual(screen.row(4), "Cannot find QBASIC.EXE.")
        self.assertEqual(screen.row(5), "enter drive:directoryname...C:\\QB")
        self.assertEqual(screen.row(10), "Program has been successfully patched.")
        self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)
        # The cursor is shown at every key, where the next one goes.
        cursor = Cursor(drive.read("CURSOR.BIN"))
        self.assertEqual(cursor.visible_at_reads(), [True] * 16)
        start = len(scenarios.PROMPT)
        self.assertEqual(cursor.places_at_reads(),
                         [(4, start + i) for i in range(8)]   # X:\JUNK and Esc
                         + [(4, start + i) for i in range(7)]  # C:\QBB and Backspace
                         + [(4, start + 5)])                  # Enter
        self.assertEqual(cursor.after, cursor.before)
        self.assertEqual(cursor.break_checking_at_reads(), [False] * 16)
        self.assertEqual(cursor.break_after, 1)

    def test_ctrl_c_at_the_prompt(self):
        # Ctrl+C, and Ctrl+Break as the BIOS's read returns it: the key
        # code 0000h.
        for name, key in (("Ctrl+C", CTRL_C), ("Ctrl+Break", CTRL_BREAK)):
            with self.subTest(name):
                drive, screen = self.run_on_console(
                    {"QB/QBASIC.EXE": scenarios.UNPATCHED},
                    keys("C:") + [key] + keys("typed ahead") + [GAP, GAP] + keys("y"))
                self.assertEqual(screen.row(5), "enter drive:directoryname...C:*Break*")
                self.assertEqual(screen.row(6), "Hit any key to return to system")
                self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.UNPATCHED)
                # Shown while the reply is typed, hidden from the break on (the
                # keys typed ahead are discarded, the last key awaited), shown
                # at the end.
                cursor = Cursor(drive.read("CURSOR.BIN"))
                typed_ahead = len("typed ahead")
                self.assertEqual(cursor.visible_at_reads(), [True] * 3 + [False] * (typed_ahead + 1))
                self.assertEqual(cursor.after, cursor.before)

    def test_text_area_scrolls_above_the_bottom_row(self):
        # Replies not found scroll the text area, its top row too; the
        # bottom row stays blank. Also where the BIOS leaves its rows byte
        # at zero (25 rows), on 50 rows, where the BIOS's byte says so, and
        # in the monochrome mode, whose display memory lies elsewhere.
        prompt = scenarios.PROMPT.decode()
        for display, rows, replies in (("", 25, 11), ("ZERO", 25, 11), ("FIFTY", 50, 25),
                                       ("MONO", 25, 11)):
            with self.subTest(display=display):
                lines = [scenarios.TITLE.decode(), "\u2550" * 70, ""]
                lines += ["Cannot find QBASIC.EXE.", prompt] * replies
                lines += ["Cannot find QBASIC.EXE.", prompt + "C:\\QB", "",
                          "Backing up QBASIC.EXE to QBASIC.BAK...",
                          "Backup complete.  Original version saved as QBASIC.BAK", "",
                          "Program has been successfully patched.", ""]
                drive, screen = self.run_on_console(
                    {"QB/QBASIC.EXE": scenarios.UNPATCHED}, [ENTER] * replies + keys("C:\\QB") + [ENTER],
                    mode=display)
                self.assertEqual((screen.columns, screen.rows), (80, rows))
                self.assertEqual([screen.row(n) for n in range(1, rows + 1)], lines[-(rows - 1):] + [""])
                self.assertEqual(screen.cursor, (rows - 2, 0))
                self.assertEqual(drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_failure_report_and_key_wait(self):
        drive, screen = self.run_on_console({scenarios.EXE: scenarios.UNPATCHED},
                                            [GAP] + keys("y"), comspec="C:\\NONE.COM")
        self.assertEqual(screen.row(4), "")
        self.assertRegex(screen.row(5) + screen.row(6),
                         r"^Illegal function call in line No line number in module KORVANUS"
                         r" at address [0-9A-F]{4}:[0-9A-F]{4}$")
        self.assertEqual(screen.row(7), "")
        self.assertEqual(screen.row(8), "Hit any key to return to system")
        cursor = Cursor(drive.read("CURSOR.BIN"))
        self.assertEqual(cursor.visible_at_reads(), [False])  # the last key awaited
        self.assertEqual(cursor.after, cursor.before)
