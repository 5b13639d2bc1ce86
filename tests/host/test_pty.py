"""The host program on a terminal: what the screen shows, the reply editor's
keys, Ctrl+C, and the terminal given back as it was."""
import os
import pty
import select
import shutil
import signal as signal_module
import sys
import tempfile
import time
import tty
import unittest

from hostrun import KORVANUS, KORVCMD, Drive
from pty_session import Session
import scenarios

TITLE = scenarios.TITLE.decode()
RULE = "\u2550" * 70
PROMPT = "enter drive:directoryname..."


# Code page 437's printable bytes: the upper half, then ASCII.
CODE_PAGE_437 = bytes(range(0x80, 0x100)) + bytes(range(0x20, 0x7F))
# The bytes below 0x20 that are no key (a redirected input's CR and LF, a
# Ctrl+C, Backspace, Ctrl+Z, Esc are), and 0x7F, drawn as code page 437's
# graphics; Python's codec has them as control characters.
CONTROL_BYTES = bytes(b for b in range(1, 0x20) if b not in (3, 8, 10, 13, 26, 27)) + b"\x7f"
CONTROL_GLYPHS = "\u263a\u263b\u2666\u2663\u2660\u2022\u25cb\u2642\u2640\u266b\u263c\u25ba\u25c4\u2195\u203c" \
                 "\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u221f\u2194\u25b2\u25bc\u2302"


def ascii_of(character):
    """What a terminal without UTF-8 shows for a character of code page 437:
    lines and blocks as the ASCII that looks most like them, else "?"."""
    if ord(character) < 0x80:
        return character
    if character in "\u2500\u2550":
        return "-" if character == "\u2500" else "="
    if character in "\u2502\u2551":
        return "|"
    if 0x2500 <= ord(character) <= 0x259F:  # box drawing and blocks
        return "+"
    return "?"


def children(pid):
    """The processes whose parent is pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


@unittest.skipUnless(shutil.which("tmux"), "tmux is needed for the terminal tests")
class OnATerminal(unittest.TestCase):
    def start(self, files, **kwargs):
        self.drive = Drive(files)
        self.session = Session(self.drive, **kwargs)
        self.addCleanup(self.drive.remove)
        self.addCleanup(self.session.close)
        return self.session

    def start_reply(self, files, reply, **kwargs):
        """A run on a fresh drive, reply typed at its prompt: the session,
        and the prompt's line as it shows the reply."""
        s = self.start(files, **kwargs)
        s.wait_for(PROMPT)
        s.type(reply)
        return s, PROMPT + reply

    def end(self, session):
        self.assertEqual(session.exit_status(), 0)
        self.assertTrue(session.terminal_mode_kept(), "terminal mode not given back")
        self.assertTrue(session.cursor_visible(), "the cursor is hidden after the end")

    def test_successful_run_shows_the_road(self):
        s = self.start({scenarios.EXE: scenarios.UNPATCHED})
        self.end(s)
        self.assertEqual(s.screen()[:9], [
            TITLE, RULE, "", "", "Backing up QBASIC.EXE to QBASIC.BAK...",
            "Backup complete.  Original version saved as QBASIC.BAK", "",
            "Program has been successfully patched.", ""])
        self.assertEqual(s.screen()[9:], [""] * 16)
        self.assertEqual(s.cursor(), (8, 0))
        self.assertEqual(self.drive.read(scenarios.EXE), scenarios.PATCHED)

    def test_the_cursor_ends_after_a_report(self):
        # Standard input at its end, or a Ctrl+C in it, and no key awaited:
        # the cursor on the row below the report, or right after the mark.
        for files, tail, shown, below in [({}, "< /dev/null", "Input past end of file", True),
                                          ({"keys.bin": b"C:\\QB\x03"}, "< keys.bin", "C:\\QB*Break*", False)]:
            with self.subTest(tail):
                s = self.start(files, tail=tail)
                self.end(s)
                rows = s.screen()
                self.assertTrue(any(shown in row for row in rows), rows)
                last = max(i for i, row in enumerate(rows) if row)
                self.assertEqual(s.cursor(), (last + 1, 0) if below else (last, len(rows[last])), rows)
                s.close()

    def test_the_output_goes_on_below_every_reply(self):
        # Empty, one character, a full row, one character into the next row:
        # the next words below the reply's last row, which stays whole.
        for reply in ["", "X", "C:\\" + "X" * 49, "C:\\" + "X" * 50]:
            with self.subTest(len(reply)):
                s, shown = self.start_reply({}, reply)
                s.keys("Enter")
                typed = [shown[i:i + 80] for i in range(0, len(shown), 80)]
                s.wait_rows(4, typed + ["Cannot find QBASIC.EXE.", PROMPT])
                s.keys("C-c")
                s.wait_for("Hit any key to return to system")
                s.type("q")
                self.end(s)
                s.close()

    def test_break_follows_the_whole_reply(self):
        # Ctrl+C with the edit cursor inside the reply: the mark after its end.
        s = self.start({})
        s.wait_for(PROMPT)
        s.type("C:\\QBX")
        s.keys("Left", "Left")
        s.type("Y")  # the edit cursor inside, as the Y shows
        s.wait_rows(4, [PROMPT + "C:\\QYBX"])
        s.keys("C-c")
        s.wait_rows(4, [PROMPT + "C:\\QYBX*Break*", "Hit any key to return to system"])
        s.type("q")
        self.end(s)

    def test_the_screen_before_the_run_goes_into_the_scrollback(self):
        # Up to the cursor's row: no empty rows pushed up, a line without
        # its end kept, a screen more than full kept whole.
        many = [f"BEFORE {i}" for i in range(1, 41)]
        cases = [  # name, what was printed before, the rows it leaves above the run's
            ("three_lines", "BEFORE 1\nBEFORE 2\nBEFORE 3\n", ["BEFORE 1", "BEFORE 2", "BEFORE 3"]),
            ("one_line", "BEFORE\n", ["BEFORE"]),
            ("no_line_end", "BEFORE\nno line end", ["BEFORE", "no line end"]),
            ("more_than_a_screen", "\n".join(many) + "\n", many),
            ("nothing", "", []),
        ]
        for name, before, kept in cases:
            with self.subTest(name):
                s = self.start({scenarios.EXE: scenarios.UNPATCHED}, before=before)
                self.end(s)
                rows = s.scrollback_and_screen()
                self.assertEqual(rows[:len(kept) + 2], kept + [TITLE, RULE])
                self.assertEqual(s.screen()[:8], [
                    TITLE, RULE, "", "", "Backing up QBASIC.EXE to QBASIC.BAK...",
                    "Backup complete.  Original version saved as QBASIC.BAK", "",
                    "Program has been successfully patched."])
                s.close()

    def test_a_prompt_shown_also_by_the_output_appears_once_in_order(self):
        # Standard output that reaches the terminal anyway (through tee, or
        # a dumb terminal itself) shows the prompt and the reply; the echo of
        # the keys gives way to the reply's own copy. Output that does not
        # (a pipe into a file) gets the prompt shown where the keys are typed.
        full = ["BEFORE"] * 30
        # Wraps, and at the bottom scrolls; no two of its rows alike, so that
        # a copy a row off shows.
        letters = "ABCDEFGHIJKLMNOP"
        long_reply = "C:" + "".join(f"\\F{c}\\.." for c in letters) + "\\QB"
        to_the_edge = "C:" + "".join(f"\\F{c}\\.." for c in letters[:6]) + "\\FQQ\\..\\.\\.\\QB"
        self.assertEqual(len(PROMPT + to_the_edge), 80)  # fills the row, no more
        after = ["", "Backing up QBASIC.EXE to QBASIC.BAK...",
                 "Backup complete.  Original version saved as QBASIC.BAK", "",
                 "Program has been successfully patched."]
        cases = [  # name, tail, env, printed before, reply, rows from the one before the prompt
            ("tee", "| tee out.log", {}, "BEFORE\n", "C:\\QB", ["Cannot find QBASIC.EXE."], after),
            ("tee_long_reply_at_the_bottom", "| tee out.log", {}, "\n".join(full) + "\n",
             long_reply, ["Cannot find QBASIC.EXE."], after),
            ("tee_reply_to_the_last_column_at_the_bottom", "| tee out.log", {}, "\n".join(full) + "\n",
             to_the_edge, ["Cannot find QBASIC.EXE."], after),
            ("dumb_terminal", "", {"TERM": "dumb"}, "BEFORE\n", "C:\\QB",
             ["Cannot find QBASIC.EXE."], after),
            ("pipe_into_a_file", "| cat > out.log", {}, "BEFORE\n", "C:\\QB", ["BEFORE"], [""]),
        ]
        for name, tail, env, before, reply, above, below in cases:
            with self.subTest(name):
                s, shown = self.start_reply({"QB/QBASIC.EXE": scenarios.UNPATCHED,
                                             "FQQ/K": b"", **{f"F{c}/K": b"" for c in letters}},
                                            reply, tail=tail, env=env, before=before)
                s.keys("Enter")
                self.end(s)
                rows = s.screen()
                typed = [shown[i:i + 80] for i in range(0, len(shown), 80)]
                self.assertEqual(sum(PROMPT in row for row in rows), 1, rows)
                at = rows.index(typed[0])
                self.assertEqual(rows[at - len(above):at], above, rows)
                self.assertEqual(rows[at:at + len(typed) + len(below)], typed + below, rows)
                self.assertEqual(sum(reply[-4:] in row for row in rows), 1, rows)
                if tail:
                    self.assertEqual(self.drive.read("out.log"), scenarios.BANNER + scenarios.NOT_FOUND
                                     + scenarios.PROMPT + reply.encode() + b"\r\n"
                                     + scenarios.BACKED_UP + scenarios.lines(
                                         b"Program has been successfully patched."))
                s.close()

    def test_reply_editor_keys(self):
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        self.assertEqual(s.screen()[3:5], ["Cannot find QBASIC.EXE.", PROMPT])
        self.assertEqual(s.cursor(), (4, len(PROMPT)))
        self.assertTrue(s.cursor_visible(), "no cursor at the prompt")
        s.type("X:\\JUNK")
        s.wait_rows(4, [PROMPT + "X:\\JUNK"])
        s.keys("Escape")  # told apart from a key's sequence by the pause behind it
        s.wait_rows(4, [PROMPT])
        s.type("C:\\QBX")
        s.keys("BSpace")
        s.keys("Left", "Left")
        s.type("Z")
        s.wait_rows(4, [PROMPT + "C:\\ZQB"])
        s.keys("BSpace", "End", "Enter")
        self.end(s)
        self.assertEqual(s.screen()[4], PROMPT + "C:\\QB")
        self.assertEqual(s.screen()[5:7], ["", "Backing up QBASIC.EXE to QBASIC.BAK..."])
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_redo_from_start(self):
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        s.type("C:\\QB,X")
        s.keys("Enter")
        s.wait_rows(4, [PROMPT + "C:\\QB,X", "", "Redo from start", PROMPT])
        s.type('"C:\\QB"')
        s.keys("Enter")
        self.end(s)
        self.assertIn("Program has been successfully patched.", s.screen())

    def test_non_ascii_folder_names_typed_in_utf8(self):
        # The keys become code page 437 bytes; the folder's name is UTF-8.
        for typed in ("C:\\CAF\u00c9", "c:\\caf\u00e9"):
            with self.subTest(typed):
                s = self.start({"CAF\u00c9/QBASIC.EXE": scenarios.UNPATCHED})
                s.wait_for(PROMPT)
                s.type(typed)
                s.keys("Enter")
                self.end(s)
                self.assertIn(PROMPT + typed, s.screen())
                self.assertIn("Program has been successfully patched.", s.screen())
                self.assertEqual(self.drive.read("CAF\u00c9/QBASIC.EXE"), scenarios.PATCHED)
                self.assertEqual(self.drive.read("CAF\u00c9/QBASIC.BAK"), scenarios.UNPATCHED)

    def test_reply_longer_than_dos_takes_wraps_over_rows(self):
        # The host takes a reply as long as a Linux path; 300 characters
        # fill four rows and part of a fifth.
        s, shown = self.start_reply({"QB/QBASIC.EXE": scenarios.UNPATCHED}, "C:\\" + "A" * 269)
        s.wait_rows(4, [shown[:80], shown[80:160], shown[160:240], shown[240:320], shown[320:]])
        s.keys("Escape")
        s.wait_rows(4, [PROMPT, "", "", "", ""])
        s.type("C:\\QB")
        s.keys("Enter")
        self.end(s)

    def test_a_reply_taller_than_the_screen_keeps_the_cursor_on_it(self):
        # Pasted, 2,003 characters and the prompt fill 26 rows: the prompt's
        # row and the next are gone above the top. Home, and then Esc, bring
        # the line's start back to the top row, where what is typed shows.
        s, shown = self.start_reply({"QB/QBASIC.EXE": scenarios.UNPATCHED}, "C:\\" + "X" * 2000)
        s.wait_rows(22, [shown[1920:2000], shown[2000:], ""])
        s.keys("Home")
        s.wait_rows(0, [shown[:80], shown[80:160]])
        self.assertEqual(s.cursor(), (0, len(PROMPT)))
        s.keys("Escape")
        s.wait_rows(0, [PROMPT] + [""] * 24)
        self.assertEqual(s.cursor(), (0, len(PROMPT)))
        s.type("C:\\QB")
        s.wait_rows(0, [PROMPT + "C:\\QB", ""])
        self.assertEqual(s.cursor(), (0, len(PROMPT) + 5))
        s.keys("Enter")
        self.end(s)
        self.assertEqual(s.screen()[:3], [PROMPT + "C:\\QB", "", "Backing up QBASIC.EXE to QBASIC.BAK..."])
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_ctrl_c_at_the_prompt(self):
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        s.type("C:")
        s.keys("C-c")
        s.wait_rows(4, [PROMPT + "C:*Break*", "Hit any key to return to system"])
        self.assertFalse(s.cursor_visible(), "a cursor while the run waits for its last key")
        s.type("q")
        self.end(s)
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.UNPATCHED)

    def test_failure_report_waits_for_a_key(self):
        s = self.start({scenarios.EXE: scenarios.UNPATCHED}, comspec="/nonexistent/shell")
        s.wait_for("Hit any key to return to system")
        rows = s.screen()
        self.assertEqual(rows[3], "")
        # 84 characters: the console wraps them at the right margin.
        self.assertRegex(rows[4] + rows[5], r"^Illegal function call in line No line number in module "
                                            r"KORVANUS at address [0-9A-F]{4}:[0-9A-F]{4}$")
        self.assertEqual(len(rows[4]), 80)
        self.assertEqual(rows[6:8], ["", "Hit any key to return to system"])
        self.assertFalse(s.cursor_visible(), "a cursor while the run waits for its last key")
        s.keys("Enter")
        self.end(s)

    def test_a_failure_right_after_the_reply_waits_without_a_cursor(self):
        # QBASIC.BAK a folder: the report follows the reply with no command
        # between, which would hide the cursor again.
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED, "QB/QBASIC.BAK/X": b""})
        s.wait_for(PROMPT)
        s.type("C:\\QB")
        s.keys("Enter")
        s.wait_for("Hit any key to return to system")
        rows = s.screen()
        self.assertEqual(rows[6], "Backing up QBASIC.EXE to QBASIC.BAK...")
        self.assertTrue(rows[8].startswith("Path/File access error in line"), rows)
        self.assertFalse(s.cursor_visible(), "a cursor while the run waits for its last key")
        s.keys("Enter")
        self.end(s)

    def test_keys_typed_before_the_report_do_not_end_its_wait(self):
        # The keys are flushed before the report waits for one of its own.
        folder = tempfile.mkdtemp(prefix="korvanus-slow-")
        self.addCleanup(shutil.rmtree, folder, True)
        slow = os.path.join(folder, "slow.sh")
        with open(slow, "w") as f:
            f.write("#!/bin/sh\nsleep 1\n")  # makes no result file
        os.chmod(slow, 0o755)
        s = self.start({scenarios.EXE: scenarios.UNPATCHED}, comspec=slow)
        s.wait_for(TITLE)
        s.type("x")  # while VER runs
        s.wait_for("Hit any key to return to system")
        time.sleep(1)
        self.assertFalse(os.path.exists(self.drive.file("exit.txt")), "a key typed before ended the wait")
        s.keys("Enter")
        self.end(s)

    def test_ctrl_c_while_a_command_runs_does_not_end_the_run(self):
        # The interpreter takes its time and ignores the key itself.
        self.drive = Drive({scenarios.EXE: scenarios.UNPATCHED,
                            "slow.sh": b"#!/bin/sh\ntrap '' INT\nsleep 1\nexec \"$KORVCMD_REAL\" \"$@\"\n"})
        self.addCleanup(self.drive.remove)
        os.chmod(self.drive.file("slow.sh"), 0o755)
        s = Session(self.drive, comspec=self.drive.file("slow.sh"),
                    env={"KORVCMD_REAL": KORVCMD})
        self.addCleanup(s.close)
        time.sleep(0.3)
        self.assertTrue(s.cursor_visible(), "the interpreter gets no cursor")
        s.keys("C-c")
        s.keys("C-c")
        self.end(s)
        self.assertIn("Program has been successfully patched.", s.screen())

    def test_signals_at_the_prompt_give_the_terminal_back(self):
        # Every signal that ends a run; SIGPIPE is ignored and ends nothing.
        names = ("TERM", "HUP", "QUIT", "USR1", "USR2", "ALRM", "XCPU", "VTALRM", "PROF")
        for signal, status in [(n, 128 + getattr(signal_module, "SIG" + n)) for n in names]:
            with self.subTest(signal):
                s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
                s.wait_for(PROMPT)
                s.type("C:")
                shell = int(s.tmux("display-message", "-p", "-t", s.name, "#{pane_pid}"))
                program = children(shell)
                self.assertEqual(len(program), 1)
                os.kill(program[0], getattr(signal_module, "SIG" + signal))
                self.assertEqual(s.exit_status(), status)
                self.assertTrue(s.terminal_mode_kept(), "terminal mode not given back")
                self.assertTrue(s.cursor_visible(), "the cursor is hidden after the end")
                s.close()

    def test_a_signal_while_the_cursor_is_hidden_shows_it_again(self):
        # Ended while the report waits for its key, the cursor hidden.
        s = self.start({scenarios.EXE: scenarios.UNPATCHED}, comspec="/nonexistent/shell")
        s.wait_for("Hit any key to return to system")
        self.assertFalse(s.cursor_visible())
        shell = int(s.tmux("display-message", "-p", "-t", s.name, "#{pane_pid}"))
        os.kill(children(shell)[0], signal_module.SIGTERM)
        self.assertEqual(s.exit_status(), 128 + signal_module.SIGTERM)
        self.assertTrue(s.terminal_mode_kept(), "terminal mode not given back")
        self.assertTrue(s.cursor_visible(), "the cursor is hidden after the end")

    def test_what_ends_nothing_at_the_prompt(self):
        # Ctrl+C only as the key: the signal from elsewhere, a closed pipe's
        # and the file-size limit's are ignored; Ctrl+D is a character (of
        # code page 437), no end of input.
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        shell = int(s.tmux("display-message", "-p", "-t", s.name, "#{pane_pid}"))
        for signal in (signal_module.SIGINT, signal_module.SIGPIPE, signal_module.SIGXFSZ):
            os.kill(children(shell)[0], signal)
        s.type("X")
        s.keys("C-d")
        s.type("Y")
        s.wait_rows(4, [PROMPT + "X\u2666Y"])
        s.keys("Escape")
        s.type("C:\\QB")
        s.keys("Enter")
        self.end(s)
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_bytes_from_the_terminal_that_are_no_keys(self):
        # A broken UTF-8 sequence never takes the key after it; a control
        # string (OSC, DCS) from the terminal is passed over whole.
        cases = [("broken_utf8", ["c3", "5c"]), ("lone_continuation", ["80", "5c"]),
                 ("overlong_utf8", ["e0", "80", "af", "5c"]),  # "/" in three bytes
                 ("osc", ["1b", "5d", *"11;rgb:0000/0000/0000".encode().hex(" ").split(), "07", "5c"]),
                 ("dcs", ["1b", "50", *"1$r0m".encode().hex(" ").split(), "1b", "5c", "5c"]),
                 # SOS, PM and APC end at ST as DCS does.
                 *((name, ["1b", introducer, *"D:\\".encode().hex(" ").split(), "1b", "5c", "5c"])
                   for name, introducer in (("sos", "58"), ("pm", "5e"), ("apc", "5f")))]
        for name, hex_bytes in cases:
            with self.subTest(name):
                self.reply_in_pieces(["C:", bytes.fromhex("".join(hex_bytes)), "QB"])

    def test_editing_keys_as_terminals_send_them(self):
        # Home, End and Delete in the forms terminals use (xterm, the Linux
        # console, rxvt, screen).
        home = {"home_csi_1": "1b5b317e", "home_csi_7": "1b5b377e", "home_csi_h": "1b5b48",
                "home_ss3": "1b4f48"}
        end = {"end_csi_4": "1b5b347e", "end_csi_8": "1b5b387e", "end_csi_f": "1b5b46",
               "end_ss3": "1b4f46"}
        delete = "1b5b337e"
        cases = [(name, "XC:\\QB", [seq, delete], "") for name, seq in home.items()]
        cases += [(name, "C:\\Q", [home["home_csi_1"], seq], "B") for name, seq in end.items()]
        # Backspace as DEL and as Ctrl+H.
        cases += [(name, "C:\\QX", [seq], "B") for name, seq in (("backspace_del", "7f"),
                                                                 ("backspace_ctrl_h", "08"))]
        for name, before, sequences, after in cases:
            with self.subTest(name):
                self.reply_in_pieces([before, *[bytes.fromhex(q) for q in sequences], after])

    def test_keys_that_mean_nothing_here_leave_the_reply_alone(self):
        # Function keys, Page Up and Down, Insert, Alt with a letter.
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        s.type("C:\\Q")
        s.keys("F1", "F5", "F12", "PPage", "NPage", "IC", "M-x")
        s.type("B")
        s.wait_rows(4, [PROMPT + "C:\\QB"])
        s.keys("Enter")
        self.end(s)
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def reply_in_pieces(self, pieces):
        """Types the pieces at the prompt (texts as keys, bytes as they are)
        and checks that the line reads C:\\QB and the run patches there."""
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED})
        s.wait_for(PROMPT)
        for piece in pieces:
            if isinstance(piece, bytes):
                s.keys("-H", *[f"{b:02x}" for b in piece])
            elif piece:
                s.type(piece)
        s.wait_rows(4, [PROMPT + "C:\\QB"])
        s.keys("Enter")
        self.end(s)
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)
        s.close()

    def test_terminal_manners(self):
        # Terminal control only when standard output is the terminal; the
        # byte stream elsewhere stays exact; a prompt is shown where the keys
        # are typed; no UTF-8, no double rule; a dumb terminal gets lines.
        patched = scenarios.BANNER + scenarios.BACKED_UP + scenarios.lines(
            b"Program has been successfully patched.")
        # A terminal that is not the controlling one is a device that gets
        # the lines, as a dumb one does.
        other, other_side = os.openpty()
        self.addCleanup(os.close, other)
        self.addCleanup(os.close, other_side)
        tty.setraw(other_side)  # its bytes as they are written
        cases = [  # name, files, tail, env, keys typed at the prompt, rows shown, out.log
            ("piped", {scenarios.EXE: scenarios.UNPATCHED}, "| cat > out.log", {}, None,
             ["BEFORE"], patched),
            ("redirected_with_a_prompt", {"QB/QBASIC.EXE": scenarios.UNPATCHED}, "> out.log", {},
             "C:\\QB", ["BEFORE", PROMPT + "C:\\QB"],
             scenarios.BANNER + scenarios.NOT_FOUND + scenarios.PROMPT + b"C:\\QB\r\n"
             + scenarios.BACKED_UP + scenarios.SUCCESS),
            ("ascii_locale", {scenarios.EXE: scenarios.UNPATCHED}, "", {"LC_ALL": "C"}, None,
             [TITLE, "=" * 70], None),
            ("dumb_terminal", {scenarios.EXE: scenarios.UNPATCHED}, "", {"TERM": "dumb"}, None,
             ["BEFORE", TITLE, RULE], None),
            ("another_terminal", {scenarios.EXE: scenarios.UNPATCHED}, "> " + os.ttyname(other_side), {},
             None, ["BEFORE", ""], None),
            ("dumb_terminal_bell", {scenarios.EXE: scenarios.UNPATCHED, scenarios.BAK: b"XY"}, "",
             {"TERM": "dumb"}, None,
             ["BEFORE", TITLE, RULE, "", "", "Backing up QBASIC.EXE to QBASIC.BAK...",
              "QBASIC.BAK already exists."], None),
            # The prompt's lines written, the input at its end: the report
            # alone, no word of the file looked for before.
            ("dumb_terminal_input_at_its_end", {}, "< /dev/null 2> err.log", {"TERM": "dumb"},
             None, ["BEFORE", TITLE, RULE, "", "Cannot find QBASIC.EXE.", PROMPT], None),
        ]
        for name, files, tail, env, typed, rows, log in cases:
            with self.subTest(name):
                s = self.start(files, tail=tail, env=env, raw=True)
                if typed:
                    s.wait_for(PROMPT)
                    s.type(typed)
                    s.keys("Enter")
                self.end(s)
                self.assertEqual(s.screen()[:len(rows)], rows)
                if log is not None:
                    self.assertEqual(self.drive.read("out.log"), log)
                if name != "ascii_locale":
                    self.assertNotIn(b"\x1b", self.drive.read("raw.bin"))
                if name == "dumb_terminal_bell":  # a bell, not a glyph for byte 7
                    self.assertIn(b"\x07QBASIC.BAK already exists.", self.drive.read("raw.bin"))
                if name == "another_terminal":
                    got = b""
                    while select.select([other], [], [], 0.5)[0]:
                        got += os.read(other, 65536)
                    self.assertNotIn(b"\x1b", got)
                    self.assertIn(b"QBASIC.BAK\r\n\r\nProgram has been successfully patched.\r\n", got)
                if name == "dumb_terminal_input_at_its_end":
                    self.assertIn("Input past end of file", s.screen()[len(rows)])
                    self.assertEqual(self.drive.read("err.log"), b"")
                s.close()

    def test_keys_echoed_where_the_output_goes_elsewhere(self):
        # The output into a file: the keys are shown as typed after the
        # prompt shown here, and each edit takes back exactly its own.
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED}, tail="> out.log")
        s.wait_for(PROMPT)
        steps = [  # what is typed or pressed, the prompt's row after it
            ("X", PROMPT + "X"),
            ("BSpace", PROMPT),  # the one key typed
            ("C:\\A B", PROMPT + "C:\\A B"),  # a blank is a key too
            ("BSpace", PROMPT + "C:\\A "),
            ("Escape", PROMPT),  # all of them, and nothing of the prompt
            ("BSpace", PROMPT),
            ("C:\\NO", PROMPT + "C:\\NO"),
            ("Enter", ""),  # not there: the next prompt on the next row
            ("C:\\QB", PROMPT + "C:\\QB"),
        ]
        row_of_prompt = 1
        for typed, row in steps:
            if typed in ("BSpace", "Escape", "Enter"):
                s.keys(typed)
            else:
                s.type(typed)
            if typed == "Enter":
                row_of_prompt += 1
                s.wait_for(PROMPT)
                continue
            s.wait_rows(row_of_prompt, [row.rstrip()])  # a row is read without its trailing blanks
        s.keys("Enter")
        self.end(s)
        self.assertEqual(s.screen()[:4], ["BEFORE", PROMPT + "C:\\NO", PROMPT + "C:\\QB", ""])
        self.assertIn(scenarios.PROMPT + b"C:\\QB\r\n", self.drive.read("out.log"))
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_every_code_page_437_character_both_ways(self):
        # Against Python's cp437 codec: bytes from a redirected input are
        # drawn as its characters (on a terminal without UTF-8 as the ASCII
        # most like them), and the characters typed become its bytes in a
        # redirected output.
        characters = CODE_PAGE_437.decode("cp437")
        ascii_like = "".join(ascii_of(c) for c in characters)
        for name, env, typed, shown, then in [
                ("utf8", {}, CODE_PAGE_437, characters, []),
                ("ascii", {"LC_ALL": "C"}, CODE_PAGE_437, ascii_like, []),
                # Below 0x20: graphics, blanks where there is no UTF-8 (never
                # the control byte itself, which the terminal would act on:
                # what follows would come out changed).
                ("utf8_controls", {}, b"x".join(bytes([b]) for b in CONTROL_BYTES) + b"x",
                 "x".join(CONTROL_GLYPHS) + "x", ["Cannot find QBASIC.EXE.", PROMPT]),
                ("ascii_controls", {"LC_ALL": "C"}, b"x".join(bytes([b]) for b in CONTROL_BYTES) + b"x",
                 " x" * len(CONTROL_BYTES), ["Cannot find QBASIC.EXE.", PROMPT])]:
            with self.subTest(name):
                s = self.start({"keys.bin": typed + b"\r"}, env=env, tail="< keys.bin", raw=True)
                self.end(s)
                line = PROMPT + shown
                rows = (len(line) + 79) // 80
                self.assertEqual(s.screen()[3:4 + rows + len(then)],
                                 ["Cannot find QBASIC.EXE."]
                                 + [line[i:i + 80] for i in range(0, len(line), 80)] + then)
                # No control byte reaches the terminal but its own: Esc, the
                # line ends, and a bell for each refusal.
                raw = self.drive.read("raw.bin")
                self.assertEqual([b for b in set(raw) if b < 0x20 and b not in b"\x1b\r\n\x07"], [])
                self.assertEqual(raw.count(b"\x07"), raw.count(b"Cannot find QBASIC.EXE."))
                s.close()
        s = self.start({}, tail="> out.log")
        s.wait_for(PROMPT)
        s.type(characters + "\u2302" + CONTROL_GLYPHS)  # the glyphs of controls and DEL give no key
        s.keys("Enter")
        s.keys("C-c")
        self.end(s)
        out = self.drive.read("out.log")
        self.assertIn(scenarios.PROMPT + CODE_PAGE_437 + b"\r\n", out)

    def test_locales_and_kinds_of_terminal(self):
        # One run after another, each with the rule drawn as UTF-8 or as
        # ASCII, and the one bell of its refusal rung as byte 7.
        LANG = "LANG"
        unset = {"LC_ALL": None, "LC_CTYPE": None, LANG: None}
        runs = [  # the locale's variables, TERM, UTF-8
            ({}, "xterm", True),  # nothing set: terminals speak UTF-8 today
            ({LANG: "C"}, "xterm", False),
            ({LANG: "C.UTF-8"}, "xterm", True),
            ({"LC_CTYPE": "C.UTF-8", LANG: "C"}, "xterm", True),
            ({"LC_CTYPE": "C", LANG: "C.UTF-8"}, "xterm", False),
            ({"LC_ALL": "C.UTF-8", "LC_CTYPE": "C", LANG: "C"}, "xterm", True),
            ({"LC_ALL": "C", "LC_CTYPE": "C.UTF-8", LANG: "C.UTF-8"}, "xterm", False),
            ({"LC_ALL": "", "LC_CTYPE": "C", LANG: "C.UTF-8"}, "xterm", False),  # empty: not set
            ({"LC_ALL": "", "LC_CTYPE": "", LANG: "C.UTF-8"}, "xterm", True),
            ({LANG: "C.UTF-8"}, "dumb", True),
            ({LANG: "C"}, "dumb", False),
            ({LANG: "C.UTF-8"}, None, True),  # no TERM: lines
        ]
        s = self.start({scenarios.EXE: scenarios.UNPATCHED, scenarios.BAK: b"XY"}, raw=True,
                       runs=[dict(unset, TERM=term, **variables) for variables, term, _ in runs])
        self.end(s)
        time.sleep(0.2)
        raw = self.drive.read("raw.bin")
        for n, (variables, term, utf8) in enumerate(runs):
            with self.subTest(variables=variables, term=term):
                start = raw.index(f"RUN {n}\r\n".encode())
                end = raw.find(f"RUN {n + 1}\r\n".encode())
                output = raw[start:end if end >= 0 else len(raw)]
                rule = ("\u2550" * 70 if utf8 else "=" * 70).encode()
                self.assertEqual(output.count(rule), 1, output)
                self.assertEqual(output.count(b"\x07"), 1, "not one bell rung")
                self.assertEqual(b"\x1b" in output, term == "xterm")

    def test_editor_at_the_right_edge_and_on_the_last_row(self):
        # The screen full before the run: its clear leaves no trace of it.
        # Ten replies not found bring the prompt to the last row of the text
        # area; the rows above scroll, the top one too, the bottom row stays
        # blank; a reply that reaches the right edge goes on at the start of
        # the next row.
        s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED},
                       setup="i=0; while [ $i -lt 30 ]; do echo FILLER $i; i=$((i+1)); done\n"
                              "printf '\\033[25;1HLAST ROW\\033[1;1H'\n")
        lines = [TITLE, RULE, ""]
        for n in range(10):
            s.wait_rows(min(len(lines), 23), ["Cannot find QBASIC.EXE.", PROMPT])
            if n == 0:  # nothing of what was there before, down to the bottom row
                self.assertEqual(s.screen(), lines + ["Cannot find QBASIC.EXE.", PROMPT] + [""] * 20)
            s.type(f"N{n}")
            s.keys("Enter")
            lines += ["Cannot find QBASIC.EXE.", PROMPT + f"N{n}"]
        lines += ["Cannot find QBASIC.EXE."]
        s.wait_rows(21, lines[-2:] + [PROMPT])
        self.assertEqual(s.cursor(), (23, len(PROMPT)))
        edge = "E" * (80 - len(PROMPT))
        s.type(edge)  # the last column: the cursor waits on a row of its own
        s.wait_rows(21, [lines[-1], PROMPT + edge, ""])
        self.assertEqual(s.cursor(), (23, 0))
        self.assertEqual(s.screen()[0], lines[-22])  # the top row has scrolled too
        s.type("Z")
        s.wait_rows(22, [PROMPT + edge, "Z"])
        self.assertEqual(s.cursor(), (23, 1))
        s.keys("BSpace", "BSpace")
        s.wait_rows(22, [PROMPT + edge[:-1], ""])
        self.assertEqual(s.cursor(), (22, 79))
        s.keys("Escape")
        s.type("C:\\QB")
        s.keys("Enter")
        self.end(s)
        lines += [PROMPT + "C:\\QB", "", "Backing up QBASIC.EXE to QBASIC.BAK...",
                  "Backup complete.  Original version saved as QBASIC.BAK", "",
                  "Program has been successfully patched."]
        self.maxDiff = None
        self.assertEqual(s.screen(), (lines + [""])[-24:] + [""])
        self.assertEqual(self.drive.read("QB/QBASIC.EXE"), scenarios.PATCHED)

    def test_the_first_clear_leaves_nothing_of_a_full_screen(self):
        # Every row full to the right edge, the cursor left at the top: the
        # run's screen keeps not a cell of it, the bottom row included.
        s = self.start({scenarios.EXE: scenarios.UNPATCHED}, before="",
                       setup="i=0; while [ $i -lt 25 ]; do printf '\\033[%d;1H%s' $((i+1)) "
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF; "
                             "i=$((i+1)); done; printf '\\033[1;1H'\n")
        self.end(s)
        self.assertEqual(s.screen(), [
            TITLE, RULE, "", "", "Backing up QBASIC.EXE to QBASIC.BAK...",
            "Backup complete.  Original version saved as QBASIC.BAK", "",
            "Program has been successfully patched."] + [""] * 17)

    def test_forty_columns(self):
        s = self.start({scenarios.EXE: scenarios.UNPATCHED}, columns=40)
        self.end(s)
        rows = s.screen()
        self.assertEqual(rows[0] + " " + rows[1], TITLE)  # the blank at the wrap is trimmed
        self.assertEqual(rows[2] + rows[3], RULE)

    def test_wider_than_a_dos_screen_can_be(self):
        # Columns are counted in a byte: a wider terminal is used as 255
        # columns wide, its reply wrapping there.
        reply = "C:\\QB\\" + "X" * 240
        line = PROMPT + reply + "*Break*"
        for columns in (255, 256, 300):
            with self.subTest(columns=columns):
                s = self.start({"QB/QBASIC.EXE": scenarios.UNPATCHED}, columns=columns)
                s.wait_for(PROMPT)
                s.type(reply)
                s.keys("C-c")
                s.wait_rows(4, [line[:255], line[255:], "Hit any key to return to system"])
                s.type("q")
                self.end(s)
                s.close()

    def test_a_terminal_that_gives_no_size(self):
        # A pseudo-terminal nobody has sized (0 by 0): the DOS screen's 80
        # by 25, and the run as ever; also where the terminal never says
        # where its cursor is.
        for answers in (True, False):
            with self.subTest(answers=answers):
                self.run_on_a_bare_terminal(answers)

    def run_on_a_bare_terminal(self, answers):
        drive = Drive({scenarios.EXE: scenarios.UNPATCHED})
        self.addCleanup(drive.remove)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(drive.path)
                os.execve(KORVANUS, [KORVANUS], {"COMSPEC": KORVCMD, "TERM": "xterm", "LANG": "C.UTF-8",
                                                 "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
            finally:
                os._exit(127)
        self.addCleanup(os.close, master)
        shown = b""
        deadline = time.time() + 30
        while time.time() < deadline:
            if not select.select([master], [], [], 1)[0]:
                continue
            try:
                got = os.read(master, 65536)
            except OSError:  # the other side closed
                break
            if not got:
                break
            shown += got
            if answers and b"\x1b[6n" in got:  # where the cursor is: at the top
                os.write(master, b"\x1b[1;1R")
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == 0:  # past the deadline: it is ended, and the case fails
            os.kill(pid, signal_module.SIGKILL)
            _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown[-300:])
        self.assertIn("Program has been successfully patched.".encode(), shown)
        self.assertEqual(drive.read(scenarios.EXE), scenarios.PATCHED)
        # The cursor hidden before anything is drawn; the screen cleared
        # down to its 25th row, no further.
        self.assertTrue(shown.startswith(b"\x1b[?25l"), shown[:40])
        self.assertIn(b"\x1b[25;1H", shown)
        self.assertNotIn(b"\x1b[26;", shown)


if __name__ == "__main__":
    if not shutil.which("tmux"):
        print("SKIPPED: tmux is not installed (tools/install-deps.sh test installs it)")
        sys.exit(77)
    unittest.main()
