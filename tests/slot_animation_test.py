#!/usr/bin/python3
"""A pull of the slot machine as the caller's terminal shows it.

Runs the real door for a remote caller on a socket, walks to a slot machine,
inserts gold and pulls, feeding every byte the caller receives into a
terminal emulator. Checks that the pull is drawn step by step, not at once,
and the final picture: the four symbols in their windows, the lever down,
the result that matches the symbols, and the gold in PLAYER.DAT.

Usage: slot_animation_test.py DODODE_BINARY DODODE_TOOL_BINARY
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import pyte

COLUMNS, ROWS = 80, 25
RECORD_SIZE, GOLD_ON_HAND = 236, 109
SYMBOLS = [0x24, 0xA8, 0xAD, 0xE8, 0x7F, 0xE5, 0xE4, 0xF0, 0x9D, 0xB2]


def cp437(byte):
    # Python's cp437 gives the control character for 7Fh; the screen shows a house.
    return "\u2302" if byte == 0x7F else bytes([byte]).decode("cp437")


SYMBOL_GLYPHS = [cp437(b) for b in SYMBOLS]
PICTURE_TOP = " " * 14 + "\u250c" + "\u2500" * 21 + "\u2510"


class Caller:
    """The caller's end of the link, with a terminal emulator behind it."""

    def __init__(self, sock):
        self.sock = sock
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.Stream(self.screen)
        self.seen = b""
        self.arrivals = []  # (time, bytes) of every read

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return
            data = self.sock.recv(65536)
            if not data:
                return
            self.arrivals.append((time.monotonic(), data))
            self.seen += data
            text = "".join(cp437(b) if b >= 0x80 or b == 0x7F else chr(b) for b in data)
            self.stream.feed(text)

    def wait_for(self, needle, after=0, seconds=10.0):
        end = time.monotonic() + seconds
        while needle not in self.seen[after:]:
            if time.monotonic() >= end:
                raise AssertionError("timed out waiting for %r; caller saw %r" % (needle, self.seen[-600:]))
            self.read_for(0.05)
        return self.seen.index(needle, after) + len(needle)

    def send(self, data):
        self.sock.sendall(data)

    def row(self, y):
        line = self.screen.buffer[y]
        return "".join(line[x].data for x in range(COLUMNS))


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


def check_final_picture(caller, jackpot_before, credit):
    failures = []
    top = max(y for y in range(ROWS) if caller.row(y).startswith(PICTURE_TOP))
    reel_row = caller.row(top + 2)
    glyphs = [reel_row[column - 1] for column in (20, 24, 28, 32)]
    for reel, glyph in enumerate(glyphs, 1):
        if glyph not in SYMBOL_GLYPHS:
            failures.append("reel %d shows %r, not a symbol: %r" % (reel, glyph, reel_row))
    windows = reel_row[17:34]
    expected_windows = "\u2502 %s \u2502 %s \u2502 %s \u2502 %s \u2502" % tuple(glyphs)
    if windows != expected_windows:
        failures.append("reel row columns 18-34 are %r, expected %r" % (windows, expected_windows))
    for offset in range(4):
        if caller.row(top + offset)[37:40] != "   ":
            failures.append("lever still up on picture row %d: %r" % (offset + 1, caller.row(top + offset)))
    if caller.row(top + 4)[37:40] != "\u2588\u2588\u2588":
        failures.append("lever joint missing: %r" % caller.row(top + 4))
    for offset in range(5, 9):
        if caller.row(top + offset)[37:40] != " \u2588\u2588":
            failures.append("lever not down on picture row %d: %r" % (offset + 1, caller.row(top + offset)))
    text, paid = expected_result(glyphs, credit, jackpot_before)
    result = caller.row(top + 4)[18:35]
    if result != text:
        failures.append("result row shows %r, expected %r for %s" % (result, text, glyphs))
    if text.startswith(" J A C K") and caller.row(top + 5)[20:20 + len(str(paid))] != str(paid):
        failures.append("jackpot amount missing: %r" % caller.row(top + 5))
    return failures, paid


def main():
    dodode, tool = sys.argv[1], sys.argv[2]
    directory = make_game_dir(tool)
    parent, child = socket.socketpair()
    env = {"PATH": "/usr/bin:/bin", "TERM": "ansi", "DODODE_LINK": "fd:%d" % child.fileno(), "DODODE_TELNET": "off"}
    door = subprocess.Popen(
        [dodode, directory, "1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=env, pass_fds=(child.fileno(),))
    child.close()
    caller = Caller(parent)
    failures = []
    try:
        gold_before = gold_of_record(directory, 1)
        mark = caller.wait_for(b"Your Command")
        caller.send(b"3\r")
        mark = caller.wait_for(b"Slot Machines", mark)
        mark = caller.wait_for(b"Your Command", mark)
        caller.send(b"I\r")
        mark = caller.wait_for(b"slip them into the slot.", mark)
        mark = caller.wait_for(b"Your Command", mark)
        jackpot_before = stored_jackpot(directory)

        pull_started = len(caller.arrivals)
        caller.send(b"P\r")
        caller.wait_for(b"\x1b[4B\r\n", mark)
        pull = caller.arrivals[pull_started:]
        # Thirteen pauses of 100 ms lie between the first and the last byte of
        # the pull; output held back until the end would arrive all at once.
        span = pull[-1][0] - pull[0][0]
        if len(pull) < 5 or span < 1.0:
            failures.append("the pull arrived in %d pieces over %.2f s, not step by step" % (len(pull), span))

        picture_failures, paid = check_final_picture(caller, jackpot_before, 25)
        failures += picture_failures

        caller.wait_for(b"Your Command", mark)
        caller.send(b"L\r")
        caller.wait_for(b"Main Area", mark)
        caller.send(b"5\r")
        code = door.wait(timeout=10)
        if code != 0:
            failures.append("the door ended with %d" % code)
        gold_after = gold_of_record(directory, 1)
        if gold_after != gold_before - 25 + paid:
            failures.append("PLAYER.DAT holds %d gold, expected %d - 25 + %d" % (gold_after, gold_before, paid))
    finally:
        if door.poll() is None:
            door.kill()
            door.wait()
        parent.close()
        shutil.rmtree(directory, ignore_errors=True)

    if failures:
        for line in failures:
            print("FAIL:", line)
        print("screen:")
        for y in range(ROWS):
            print("|" + caller.row(y) + "|")
        return 1
    print("ok: pull drawn step by step, final picture and payoff right")
    return 0


if __name__ == "__main__":
    sys.exit(main())
