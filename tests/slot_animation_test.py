#!/usr/bin/python3
"""A pull of the slot machine as the caller's terminal shows it.

Runs the real door for a remote caller, on a socket and on the
pseudo-terminal BBS packages give stdio doors, walks to a slot machine,
inserts gold and pulls, feeding every byte the caller receives into two
terminal emulators: one that draws 7Fh as the house, as BBS terminal
programs do, and one that ignores it, as xterm-type terminals do. Checks
that the pull is drawn step by step, not at once, and the final picture on
both: the four symbols in their windows (a blank for the house where it
cannot be drawn), the lever down, the result that matches the symbols, and
the gold in PLAYER.DAT. It pulls again until a house has stood on a reel,
and reads the fine print, whose list of symbols holds one too.

Usage: slot_animation_test.py DODODE_BINARY DODODE_TOOL_BINARY
"""

import fcntl
import os
import pty
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

import scratch
pyte = scratch.module("pyte", "python3-pyte")

from pty_door import wait_child

COLUMNS, ROWS = 80, 25
RECORD_SIZE, GOLD_ON_HAND = 236, 109
SYMBOLS = [0x24, 0xA8, 0xAD, 0xE8, 0x7F, 0xE5, 0xE4, 0xF0, 0x9D, 0xB2]


def cp437(byte):
    # Python's cp437 gives the control character for 7Fh; the screen shows a house.
    return "\u2302" if byte == 0x7F else bytes([byte]).decode("cp437")


SYMBOL_GLYPHS = [cp437(b) for b in SYMBOLS]
PICTURE_TOP = " " * 14 + "\u250c" + "\u2500" * 21 + "\u2510"


class Terminal:
    """A terminal emulator fed the caller's bytes; draws_house says whether
    7Fh is the house glyph (BBS terminal programs) or ignored (xterm-type
    terminals, and pyte itself)."""

    def __init__(self, draws_house):
        self.draws_house = draws_house
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.Stream(self.screen)

    def feed(self, data):
        house = "\u2302" if self.draws_house else "\x7f"
        self.stream.feed("".join(house if b == 0x7F else cp437(b) if b >= 0x80 else chr(b) for b in data))

    def row(self, y):
        line = self.screen.buffer[y]
        return "".join(line[x].data for x in range(COLUMNS))

    def name(self):
        return "a terminal that %s 7Fh" % ("draws" if self.draws_house else "ignores")


class Caller:
    """The caller's end of the link (a descriptor), with both kinds of
    terminal behind it."""

    def __init__(self, fd):
        self.fd = fd
        self.terminals = [Terminal(True), Terminal(False)]
        self.seen = b""
        self.arrivals = []  # (time, bytes) of every read

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the pseudo-terminal's other side closed
                return
            if not data:
                return
            self.arrivals.append((time.monotonic(), data))
            self.seen += data
            for terminal in self.terminals:
                terminal.feed(data)

    def wait_for(self, needle, after=0, seconds=10.0):
        end = time.monotonic() + seconds
        while needle not in self.seen[after:]:
            if time.monotonic() >= end:
                raise AssertionError("timed out waiting for %r; caller saw %r" % (needle, self.seen[-600:]))
            self.read_for(0.05)
        return self.seen.index(needle, after) + len(needle)

    def send(self, data):
        # The door drops what comes in its link's first quarter second (a
        # host's late Enter): wait that out, from the door's first output.
        end = time.monotonic() + 10
        while not self.arrivals and time.monotonic() < end:
            self.read_for(0.02)
        if self.arrivals:
            left = self.arrivals[0][0] + 0.3 - time.monotonic()
            if left > 0:
                self.read_for(left)
                time.sleep(max(0.0, self.arrivals[0][0] + 0.3 - time.monotonic()))
        while data:
            data = data[os.write(self.fd, data):]


def make_game_dir(tool):
    directory = tempfile.mkdtemp(prefix="dodode-slots-")
    subprocess.run([tool, "demo", directory], check=True, stdout=subprocess.DEVNULL)
    # Record 1 plays from node 1, a remote caller on COM 1.
    lines = ["0", "3", "NO", "", "", "Slot Tester", "", "", "1", "38400", ""]
    with open(os.path.join(directory, "INFO.1"), "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode())
    return directory


def gold_of_record(directory, number):
    with open(os.path.join(directory, "PLAYER.DAT"), "rb") as f:
        data = f.read()
    start = (number - 1) * RECORD_SIZE + GOLD_ON_HAND
    return struct.unpack("<i", data[start:start + 4])[0]


def stored_jackpot(directory):
    with open(os.path.join(directory, "DODODE.CFG"), "rb") as f:
        return struct.unpack("<i", f.read()[1280:1284])[0]


def expected_result(glyphs, credit, jackpot):
    """The result window's 17 columns and the gold paid, from what the reels show."""
    run = 0
    while run < 4 and glyphs[run] == "$":
        run += 1
    if run == 0:
        return "    S O R R Y.   ", 0
    if run == 4:
        return " J A C K P O T ! ", max(400 * credit, jackpot)
    paid = {1: 4, 2: 20, 3: 40}[run] * credit
    text = str(paid)
    pad = (17 - len(text)) // 2
    return " " * pad + text + " " * (17 - len(text) - pad), paid


HOUSE = "\u2302"
REEL_COLUMNS = (20, 24, 28, 32)
MOST_PULLS = 30  # a pull shows a house on some reel about one time in three


def picture_top(terminal):
    return max(y for y in range(ROWS) if terminal.row(y).startswith(PICTURE_TOP))


def reels_shown(terminal):
    reel_row = terminal.row(picture_top(terminal) + 2)
    return [reel_row[column - 1] for column in REEL_COLUMNS]


def check_final_picture(terminal, glyphs, jackpot_before, credit):
    """Failures of the picture on terminal, for the reels glyphs (as a
    terminal that draws the house shows them), and the gold paid."""
    failures = []
    top = picture_top(terminal)
    reel_row = terminal.row(top + 2)
    for reel, glyph in enumerate(glyphs, 1):
        if glyph not in SYMBOL_GLYPHS:
            failures.append("reel %d shows %r, not a symbol: %r" % (reel, glyph, reel_row))
    # Where the house cannot be drawn, its window is blank.
    shown = tuple(g if terminal.draws_house or g != HOUSE else " " for g in glyphs)
    windows = reel_row[17:34]
    expected_windows = "\u2502 %s \u2502 %s \u2502 %s \u2502 %s \u2502" % shown
    if windows != expected_windows:
        failures.append("reel row columns 18-34 are %r, expected %r" % (windows, expected_windows))
    if reel_row[34:40] != "  \u2502   ":
        failures.append("reel row columns 35-40 are %r" % reel_row[34:40])
    for offset in range(4):
        if terminal.row(top + offset)[37:40] != "   ":
            failures.append("lever still up on picture row %d: %r" % (offset + 1, terminal.row(top + offset)))
    if terminal.row(top + 4)[37:40] != "\u2588\u2588\u2588":
        failures.append("lever joint missing: %r" % terminal.row(top + 4))
    for offset in range(5, 9):
        if terminal.row(top + offset)[37:40] != " \u2588\u2588":
            failures.append("lever not down on picture row %d: %r" % (offset + 1, terminal.row(top + offset)))
    text, paid = expected_result(glyphs, credit, jackpot_before)
    result = terminal.row(top + 4)[14:40]
    expected_row = "\u2502   " + text + " \u2502\u2588\u2588\u2588"
    if result != expected_row:
        failures.append("result row shows %r, expected %r for %s" % (result, expected_row, glyphs))
    if text.startswith(" J A C K") and terminal.row(top + 5)[20:20 + len(str(paid))] != str(paid):
        failures.append("jackpot amount missing: %r" % terminal.row(top + 5))
    return ["on %s: %s" % (terminal.name(), f) for f in failures], paid


def check_fine_print(caller):
    """The list of symbols, the house among them, on both terminals."""
    failures = []
    listed = [cp437(b) for b in SYMBOLS]
    for terminal in caller.terminals:
        want = "  There are ten possible symbols: " + " ".join(
            g if terminal.draws_house or g != HOUSE else " " for g in listed)
        rows = [terminal.row(y) for y in range(ROWS)]
        row = next((r for r in rows if r.startswith("  There are ten")), None)
        if row is None or row.rstrip() != want.rstrip() or row[len(want):].strip():
            failures.append("on %s the fine print lists %r, expected %r" % (terminal.name(), row, want))
    return failures


def visit(caller, directory):
    """One visit: the fine print, then pulls until a house has stood on a
    reel. Returns the failures, the gold paid and the door's last words."""
    failures = []
    paid_total = 0
    pulls = 0
    house_seen = False
    mark = caller.wait_for(b"Your Command")
    caller.send(b"3\r")
    mark = caller.wait_for(b"Slot Machines", mark)
    mark = caller.wait_for(b"Your Command", mark)
    caller.send(b"R\r")
    mark = caller.wait_for(b"requires ANSI graphics.", mark)
    mark = caller.wait_for(b"Your Command", mark)
    failures += check_fine_print(caller)
    while not house_seen and pulls < MOST_PULLS:
        caller.send(b"I\r")
        mark = caller.wait_for(b"slip them into the slot.", mark)
        mark = caller.wait_for(b"Your Command", mark)
        jackpot_before = stored_jackpot(directory)

        pull_started = len(caller.arrivals)
        caller.send(b"P\r")
        mark = caller.wait_for(b"\x1b[4B\r\n", mark)
        pull = caller.arrivals[pull_started:]
        pulls += 1
        if pulls == 1:
            # Thirteen pauses of 100 ms lie between the first and the last byte of
            # the pull; output held back until the end would arrive all at once.
            span = pull[-1][0] - pull[0][0]
            if len(pull) < 5 or span < 1.0:
                failures.append("the pull arrived in %d pieces over %.2f s, not step by step" % (len(pull), span))
        glyphs = reels_shown(caller.terminals[0])
        house_seen = HOUSE in glyphs
        for terminal in caller.terminals:
            picture_failures, paid = check_final_picture(terminal, glyphs, jackpot_before, 25)
            failures += picture_failures
        paid_total += paid
        mark = caller.wait_for(b"Your Command", mark)
        if failures:
            break
    if not house_seen and not failures:
        failures.append("no house on a reel in %d pulls" % pulls)
    caller.send(b"L\r")
    mark = caller.wait_for(b"Main Area", mark)
    caller.send(b"5\r")
    return failures, paid_total - 25 * pulls


def start_on_socket(dodode, directory):
    parent, child = socket.socketpair()
    env = {"PATH": "/usr/bin:/bin", "TERM": "ansi", "DODODE_LINK": "fd:%d" % child.fileno(), "DODODE_TELNET": "off"}
    door = subprocess.Popen(
        [dodode, directory, "1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=env, pass_fds=(child.fileno(),))
    child.close()

    def wait_exit():
        try:
            return door.wait(timeout=10)
        except subprocess.TimeoutExpired:
            door.kill()
            door.wait()
            return None

    return Caller(parent.detach()), wait_exit


def start_on_pty(dodode, directory):
    """The caller on the door's standard input/output, a pseudo-terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(dodode, [dodode, directory, "1"], {"PATH": "/usr/bin:/bin", "TERM": "ansi"})
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    caller = Caller(fd)
    return caller, lambda: wait_child(pid, caller.read_for, 10)


def main():
    dodode, tool = sys.argv[1], sys.argv[2]
    all_failures = []
    for link, start in (("socket", start_on_socket), ("stdio pseudo-terminal", start_on_pty)):
        directory = make_game_dir(tool)
        caller, wait_exit = start(dodode, directory)
        try:
            gold_before = gold_of_record(directory, 1)
            failures, won = visit(caller, directory)
            code = wait_exit()
            if code != 0:
                failures.append("the door ended with %r" % code)
            gold_after = gold_of_record(directory, 1)
            if gold_after != gold_before + won:
                failures.append("PLAYER.DAT holds %d gold, expected %d %+d" % (gold_after, gold_before, won))
        except AssertionError as e:
            failures = [str(e)]
        finally:
            os.close(caller.fd)
            shutil.rmtree(directory, ignore_errors=True)
        if failures:
            for line in failures:
                print("FAIL (%s):" % link, line)
            for terminal in caller.terminals:
                print("screen of %s:" % terminal.name())
                for y in range(ROWS):
                    print("|" + terminal.row(y) + "|")
            all_failures += failures
    if all_failures:
        return 1
    print("ok: pulls drawn step by step, final pictures, the house and payoffs right on both terminals and links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
