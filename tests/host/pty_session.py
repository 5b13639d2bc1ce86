"""Running korvanus on a pseudo-terminal inside tmux, typing keys at it and
reading the screen back."""
import os
import shlex
import shutil
import subprocess
import tempfile
import time

from hostrun import KORVANUS, KORVCMD


class Session:
    def __init__(self, drive, columns=80, rows=25, comspec=None, env=None, tail="",
                 raw=False, before="BEFORE\n", setup="", runs=None, program=None):
        """tail follows the command (a redirection, a pipe); with raw, every
        byte the program sends to the terminal is kept in raw.bin; setup is
        shell text run first, before is printed ahead of the run. runs:
        several runs one after the other, each a dict of variables (None:
        unset it), each behind a line "RUN n" in the terminal's bytes.
        program: the korvanus to run (by default the build's)."""
        self.drive = drive
        # tmux's socket in a folder of its own, removed with the session.
        self.socket_folder = tempfile.mkdtemp(prefix="korvanus-tmux-")
        self.socket = os.path.join(self.socket_folder, "socket")
        self.name = "run"
        variables = {"LANG": "C.UTF-8", "COMSPEC": comspec or KORVCMD, "TERM": "xterm"}
        variables.update(env or {})
        def command(changes):
            merged = dict(variables, **changes)
            unset = " ".join(f"-u {k}" for k, v in merged.items() if v is None)
            exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in merged.items() if v is not None)
            return f"env {unset} {exports} {shlex.quote(program or KORVANUS)} {tail}\n"
        if runs is None:
            body = command({})
        else:
            body = "".join(f"echo RUN {n}\n" + command(changes) for n, changes in enumerate(runs))
        script = drive.file("session.sh")
        with open(script, "w") as f:
            # A handler, not an ignored signal: the program starts with the
            # default action for Ctrl+C, while this shell outlives the key.
            # Waits for the pipe below, ten seconds at most.
            f.write(("i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     if raw else "")
                    # Should the test end without closing the session, the
                    # session ends itself in three minutes, korvanus with it.
                    + "( (sleep 180; kill -KILL -$$) & )\n"
                    "trap ':' INT\n"
                    "ulimit -c 0\n"  # no core files from the signals that dump one
                    f"stty -g > {shlex.quote(drive.file('stty.before'))}\n"
                    + setup +
                    f"printf '%s' {shlex.quote(before)}\n"
                    + body +
                    f"echo $? > {shlex.quote(drive.file('exit.txt'))}\n"
                    f"stty -g > {shlex.quote(drive.file('stty.after'))}\n"
                    "exec sleep 120\n")  # the screen stays to be read, a while
        try:
            self.tmux("new-session", "-d", "-s", self.name, "-x", str(columns), "-y", str(rows),
                      "-c", drive.path, f"sh {shlex.quote(script)}")
            if raw:
                self.tmux("pipe-pane", "-t", self.name, "-o",
                          f"cat > {shlex.quote(drive.file('raw.bin'))}")
                open(drive.file("go"), "w").close()
        except BaseException:
            self.close()  # nothing of a session that did not start keeps running
            raise

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              check=True, stdout=subprocess.PIPE, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", self.name).split("\n")[:-1]

    def scrollback_and_screen(self):
        """The rows gone up into the terminal's scrollback, then the screen."""
        return self.tmux("capture-pane", "-p", "-S", "-", "-t", self.name).split("\n")[:-1]

    def cursor_visible(self):
        return self.tmux("display-message", "-p", "-t", self.name, "#{cursor_flag}").strip() == "1"

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", self.name,
                         "#{cursor_x} #{cursor_y}").split()
        return int(y), int(x)

    def keys(self, *keys, literal=False):
        self.tmux("send-keys", "-t", self.name, *(["-l"] if literal else []), *keys)
        time.sleep(0.15)

    def type(self, text):
        self.keys(text, literal=True)

    def wait_for(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in row for row in self.screen()):
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never shown:\n" + "\n".join(self.screen()))

    def wait_rows(self, first, rows, timeout=10):
        """Waits until the screen rows from first on read rows."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.screen()[first:first + len(rows)] == rows:
                return
            time.sleep(0.05)
        raise AssertionError(f"rows {first}.. never read {rows!r}:\n" + "\n".join(self.screen()))

    def exit_status(self, timeout=10):
        path = self.drive.file("exit.txt")
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    time.sleep(0.1)
                    return int(text)
            time.sleep(0.05)
        raise AssertionError("the run did not end:\n" + "\n".join(self.screen()))

    def terminal_mode_kept(self):
        with open(self.drive.file("stty.before")) as a, open(self.drive.file("stty.after")) as b:
            return a.read() == b.read()

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.socket_folder, ignore_errors=True)
