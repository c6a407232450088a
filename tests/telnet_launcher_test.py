"""Trying the casino over telnet, end to end.

Starts tools/dodode-telnetd on a free loopback port over a demo game
directory, and plays as callers do: a socket that speaks telnet logs in,
deposits gold at the bank and leaves, and the change is found in
PLAYER.DAT; a second caller gets the next node, a third finds the nodes
busy, a character name with control bytes cannot break the drop file or the
caller's screen, stopping the launcher hangs up a door still playing, and a
caller in UTF-8 gets the box characters as their Unicode look-alikes.
When Debian's telnet client is installed, one visit goes through it too.

    /usr/bin/python3 telnet_launcher_test.py DODODE DODODE_TOOL
"""
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import scratch

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "dodode-telnetd")

RECORD = 236
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31


def fail(message, seen=b""):
    sys.stderr.write("FAIL: %s\n" % message)
    if seen:
        sys.stderr.write("last bytes seen: %r\n" % seen[-800:])
    sys.exit(1)


class TelnetCaller:
    """A caller's telnet client on a plain socket: agrees to what a BBS
    offers, announces options of its own, keeps the text it receives."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                             source_address=(source, 0) if source else None)
        self.seen = b""       # text received, telnet commands taken out
        self.commands = []    # (verb, option) the server sent
        self.closed = False
        self._state = "data"
        self._verb = 0
        self.door_from = None      # where the door's output starts in seen, once logged in
        self.door_output_at = None  # when the door's first bytes came
        # What a real client says at once: its terminal type and window size.
        self.sock.sendall(bytes([IAC, WILL, TTYPE, IAC, WILL, NAWS]) +
                          bytes([IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE]))

    def _take(self, raw):
        text = bytearray()
        for b in raw:
            if self._state == "data":
                if b == IAC:
                    self._state = "iac"
                else:
                    text.append(b)
            elif self._state == "iac":
                if b == IAC:
                    text.append(b)
                    self._state = "data"
                elif WILL <= b <= DONT:
                    self._verb, self._state = b, "option"
                elif b == SB:
                    self._state = "sb"
                else:
                    self._state = "data"
            elif self._state == "option":
                self.commands.append((self._verb, b))
                if self._verb == WILL:
                    self.sock.sendall(bytes([IAC, DO if b in (BINARY, ECHO, SGA) else DONT, b]))
                elif self._verb == DO:
                    self.sock.sendall(bytes([IAC, WILL if b in (BINARY, SGA) else WONT, b]))
                self._state = "data"
            elif self._state == "sb":
                self._state = "sb_iac" if b == IAC else "sb"
            elif self._state == "sb_iac":
                self._state = "data" if b == SE else "sb"
        self.seen += bytes(text)
        # The launcher's own lines are plain text; the door's start with a
        # colour change.
        if self.door_from is not None and self.door_output_at is None and b"\x1b" in self.seen[self.door_from:]:
            self.door_output_at = time.time()

    def pump(self, seconds):
        end = time.time() + seconds
        while not self.closed and time.time() < end:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if r:
                try:
                    raw = self.sock.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    raw = b""
                if not raw:
                    self.closed = True
                    return
                self._take(raw)

    def wait_for(self, text, seconds=10, since=0):
        """Waits for text as the caller reads it, colour changes left out."""
        end = time.time() + seconds
        while time.time() < end:
            if text in ANSI.sub(b"", self.seen[since:]):
                return
            if self.closed:
                break
            self.pump(0.05)
        fail("caller never saw %r" % text, self.seen)

    def wait_closed(self, seconds=10):
        end = time.time() + seconds
        while not self.closed and time.time() < end:
            self.pump(0.1)
        if not self.closed:
            fail("the connection stayed open", self.seen)

    def send(self, data):
        # The door drops what comes in its link's first quarter second (a
        # host's late Enter), so keys for the door wait that out, counted
        # from its first output.
        if self.door_from is not None:
            end = time.time() + 10
            while self.door_output_at is None and not self.closed and time.time() < end:
                self.pump(0.02)
            if self.door_output_at is not None:
                left = self.door_output_at + 0.3 - time.time()
                if left > 0:
                    self.pump(left)
                    time.sleep(max(0.0, self.door_output_at + 0.3 - time.time()))
        # Data FFh bytes are doubled, as a telnet client must.
        self.sock.sendall(data.replace(bytes([IAC]), bytes([IAC, IAC])))

    def mark(self):
        return len(self.seen)


def record(data, number):
    return data[(number - 1) * RECORD:number * RECORD]


def gold(rec):
    return struct.unpack_from("<ii", rec, 109)


def start_launcher(game, *extra):
    p = subprocess.Popen([sys.executable, LAUNCHER, game, "0",
                          "--dodode", DODODE] + list(extra),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    r, _, _ = select.select([p.stdout], [], [], 10)
    line = p.stdout.readline().decode() if r else ""
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        fail("the launcher did not report a loopback port: %r %r" % (line, p.stderr.read()))
    return p, int(line.rsplit(":", 1)[1])


def log_in(caller, choice, node=None):
    """Picks a character at the launcher's prompt; returns the node given.
    Which node a caller gets right after another's door ended depends on
    when the launcher noticed, so only the first callers name theirs."""
    caller.wait_for(b"Play which character")
    found = re.search(rb"Kelmoor Casino - node (\d+)", caller.seen)
    if not found or (node is not None and int(found.group(1)) != node):
        fail("the caller was not put on node %r" % node, caller.seen)
    caller.send(choice + b"\r\0")
    caller.door_from = len(caller.seen)
    return int(found.group(1))


def visit_bank_and_deposit(caller, amount):
    """From the main area: the bank, a deposit (the default 1 erased
    first), back to the main area and out."""
    caller.wait_for(b"Your Command")
    m = caller.mark()
    caller.send(b"6\r")
    caller.wait_for(b"Bank", since=m)
    caller.wait_for(b"Your Command", since=m)
    m = caller.mark()
    caller.send(b"D")
    caller.wait_for(b"Deposit how much", since=m)
    m = caller.mark()
    caller.send(b"\b" + amount + b"\r\n")
    caller.wait_for(amount + b" Gold Pieces deposited into the bank.", since=m)
    m = caller.mark()
    caller.send(b"Q")
    caller.wait_for(b"Main Area", since=m)
    caller.wait_for(b"Your Command", since=m)
    caller.send(b"q\r")
    caller.wait_closed()


def check_negotiation(caller):
    offered = set(caller.commands)
    for wanted in ((WILL, ECHO), (WILL, SGA), (WILL, BINARY), (DO, BINARY)):
        if wanted not in offered:
            fail("the launcher did not offer %r: %r" % (wanted, caller.commands))
    if (DONT, TTYPE) not in offered or (DONT, NAWS) not in offered:
        fail("options the launcher does not use were not refused: %r" % caller.commands)


def check_drop_file(game, node, index, name):
    with open(os.path.join(game, "INFO.%d" % node), "rb") as f:
        got = f.read()
    want = b"".join(l + b"\r\n" for l in
                    [b"%d" % index, b"3", b"NO", b"", b"", name, b"", b"", b"1", b"38400", b""])
    if got != want:
        fail("INFO.%d is %r, not %r" % (node, got, want))


def add_hostile_character(game):
    """A sixth record whose name holds line ends and an escape sequence."""
    with open(os.path.join(game, "PLAYER.DAT"), "r+b") as f:
        data = f.read()
        rec = bytearray(record(data, 1))
        name = b"Eve\r\n\x1b[2J\x1aX\xff"
        rec[0] = len(name)
        rec[1:1 + len(name)] = name
        f.write(bytes(rec))


def play_over_socket(game, port):
    before = open(os.path.join(game, "PLAYER.DAT"), "rb").read()
    first = TelnetCaller(port)
    log_in(first, b"2", 1)
    first.wait_for(b"Greetings, Brynn Ashvale!")
    check_negotiation(first)
    check_drop_file(game, 1, 1, b"Brynn Ashvale")

    # While node 1 plays: the next caller gets node 2 and leaves at the prompt
    # after a wrong choice; then, with node 2 busy at the prompt, a third
    # caller finds every node taken.
    second = TelnetCaller(port)
    log_in(second, b"99", 2)
    second.wait_for(b"No such character")
    third = TelnetCaller(port)
    third.wait_for(b"All nodes are busy")
    third.wait_closed()
    listing = second.seen
    if b"\x1b[2J" in listing:
        fail("a character's name reached the caller with its escape sequence", listing)
    # Brynn plays on node 1, so the list leaves her out and Eve moves up.
    if b"Brynn Ashvale" in listing:
        fail("a character in the casino was offered again", listing)
    if b"   5  Eve   [2J X\xff\r\n" not in listing:
        fail("the hostile name was not listed with its control bytes blanked", listing)
    second.send(b"q\r")
    second.wait_for(b"Goodbye")
    second.wait_closed()

    visit_bank_and_deposit(first, b"500")
    after = open(os.path.join(game, "PLAYER.DAT"), "rb").read()
    if gold(record(after, 2)) != (700, 800):
        fail("Brynn Ashvale's gold is %r, not (700, 800)" % (gold(record(after, 2)),))
    want = bytearray(before)
    want[RECORD + 109:RECORD + 117] = after[RECORD + 109:RECORD + 117]
    if after != bytes(want):
        fail("PLAYER.DAT changed outside Brynn Ashvale's gold")

    # The hostile character: its drop file keeps eleven lines.
    fourth = TelnetCaller(port)
    node = log_in(fourth, b"6")
    fourth.wait_for(b"Your Command")
    check_drop_file(game, node, 5, b"Eve   [2J X\xff")
    fourth.send(b"q\r")
    fourth.wait_closed()


def play_with_debian_telnet(game, port):
    """Sir Aldric deposits 1000 through the real client on a terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/usr/bin/telnet", ["telnet", "-8", "127.0.0.1", str(port)],
                  {"PATH": "/usr/bin:/bin", "TERM": "ansi"})
    seen = bytearray()

    def wait_for(text, since, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            if text in ANSI.sub(b"", bytes(seen[since:])):
                return
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    seen.extend(os.read(fd, 65536))
                except OSError:
                    break
        fail("the telnet client never showed %r" % text, bytes(seen))

    door_output_at = [None]

    def step(keys, *texts):
        # As for the socket caller: the door's first keys wait out the
        # quarter second after its first output, which it drops.
        if door_output_at[0] is not None:
            time.sleep(max(0.0, door_output_at[0] + 0.3 - time.time()))
        m = len(seen)
        if keys:
            os.write(fd, keys)
        for t in texts:
            wait_for(t, m)

    def wait_for_door(m):
        # The launcher's prompt is plain text; the door's first screen starts
        # with a colour change.
        end = time.time() + 10
        while b"\x1b" not in seen[m:] and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.02)
            if r:
                seen.extend(os.read(fd, 65536))
        door_output_at[0] = time.time()

    try:
        step(b"", b"Play which character")
        m = len(seen)
        os.write(fd, b"1\r")
        wait_for_door(m)
        wait_for(b"Greetings, Sir Aldric!", m)
        wait_for(b"Your Command", m)
        step(b"6\r", b"(D)eposit Gold", b"Your Command")
        step(b"D", b"Deposit how much")
        step(b"\b1000\r", b"1000 Gold Pieces deposited into the bank.")
        step(b"Q", b"Main Area", b"Your Command")
        step(b"q\r", b"Connection closed by foreign host")
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
    data = open(os.path.join(game, "PLAYER.DAT"), "rb").read()
    if gold(record(data, 1)) != (4000, 21000):
        fail("Sir Aldric's gold is %r, not (4000, 21000)" % (gold(record(data, 1)),))


def play_in_utf8(game):
    """With --utf8 the caller receives valid UTF-8 in which the slot
    machine's and the closing box's characters are their look-alikes."""
    launcher, port = start_launcher(game, "--utf8", "--entry-question")
    try:
        caller = TelnetCaller(port)
        log_in(caller, b"5", 1)
        caller.wait_for("Do you wish to enter the Casino?".encode())
        caller.send(b"\r")
        caller.wait_for(b"Your Command")
        m = caller.mark()
        caller.send(b"3\r")
        caller.wait_for("one of the few unoccupied Slots...  ┌────────────┐║".encode(), since=m)
        caller.wait_for("│[$][$][$][$]│║".encode(), since=m)
        caller.wait_for("│            │╝".encode(), since=m)
        caller.wait_for("└────────────┘".encode(), since=m)
        caller.wait_for(b"Your Command", since=m)
        m = caller.mark()
        caller.send(b"L\r")
        caller.wait_for(b"Main Area", since=m)
        caller.wait_for(b"Your Command", since=m)
        m = caller.mark()
        caller.send(b"q\r")
        caller.wait_for(("┌" + "─" * 74).encode(), since=m)
        caller.wait_for(("─" * 74 + "┘").encode(), since=m)
        caller.wait_closed()
        try:
            caller.seen.decode("utf-8")
        except UnicodeDecodeError as e:
            fail("the caller's bytes are not UTF-8: %s" % e, caller.seen)
    finally:
        launcher.send_signal(signal.SIGTERM)
        launcher.wait(timeout=15)


def stop_with_a_door_running(launcher, port):
    caller = TelnetCaller(port)
    log_in(caller, b"3")
    caller.wait_for(b"Your Command")
    launcher.send_signal(signal.SIGTERM)
    caller.wait_closed(seconds=15)
    try:
        code = launcher.wait(timeout=15)
    except subprocess.TimeoutExpired:
        launcher.kill()
        fail("the launcher did not stop")
    if code != 0:
        fail("the launcher ended with %d" % code)
    # Every caller's process, the hung-up door's included, ended with code 0.
    log = launcher.stderr.read().decode(errors="replace").splitlines()
    started = [line for line in log if "caller from" in line]
    ended = [line for line in log if "ended with exit code" in line]
    if len(ended) != len(started) or any(not line.endswith(" 0") for line in ended):
        fail("not every visit ended with code 0:\n" + "\n".join(log))


def main():
    work = tempfile.mkdtemp(prefix="dodode-telnet-")
    game = os.path.join(work, "game")
    launcher = None
    skipped = None
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        add_hostile_character(game)
        # Every caller here comes from 127.0.0.1: both nodes may be its.
        launcher, port = start_launcher(game, "--nodes", "2", "--per-address", "2")
        play_over_socket(game, port)
        if os.access("/usr/bin/telnet", os.X_OK):
            play_with_debian_telnet(game, port)
        else:
            skipped = "Debian's telnet client is not installed (Debian package telnet): only the socket caller played"
        stop_with_a_door_running(launcher, port)
        launcher = None
        play_in_utf8(game)
    finally:
        if launcher is not None:
            launcher.kill()
            launcher.wait()
        shutil.rmtree(work, ignore_errors=True)
    if skipped:
        scratch.skip(skipped)
    print("telnet launcher: ok")


if __name__ == "__main__":
    main()
