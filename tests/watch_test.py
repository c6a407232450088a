"""The sysop's window on a node, end to end.

A door serves a scripted caller over a socket and has no terminal of its
own; `dodode-tool watch` on a pseudo-terminal (read through a terminal
emulator) shows its local screen: the caller's main area and the status line
on row 25. Keys typed in the watcher reach the door as local keys; several
watchers see one screen; a watcher that is killed, or never reads, does not
stop the door serving its caller. `dodode-tool nodes` lists the node. A door
killed with SIGKILL leaves a stale socket that the tools report and that
does not stop the next door on that node, which removes it. Two doors on one
node are both listed and watchable, the newest by default, the other with
--pid. A door that faults or is told to
terminate shows its last screen to the watcher and removes its socket. Run as root, another user can
neither watch nor list the node.

    /usr/bin/python3 watch_test.py DODODE DODODE_TOOL
"""
import fcntl
import os
import pwd
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time

import scratch
pyte = scratch.module("pyte", "python3-pyte")

from pty_door import kill_child, player_file, wait_child, write_drop_file

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])
ENV = {"PATH": "/usr/bin:/bin", "TERM": "xterm"}
DETACH = b"\x1d"  # Ctrl-]


def fail(message, screen=None):
    sys.stderr.write("FAIL: %s\n" % message)
    if screen is not None:
        sys.stderr.write("\n".join(screen.display) + "\n")
    sys.exit(1)


def wait_until(check, seconds, pump):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return True
        pump(0.05)
    return check()


class Door:
    """The real door on a node, its caller on a socketpair, no local terminal."""

    def __init__(self, game, node, record_index, name):
        write_drop_file(game, node, record_index, name)
        self.sock, theirs = socket.socketpair()
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.seen = b""
        self.pid = os.fork()
        if self.pid == 0:
            os.dup2(theirs.fileno(), 3)
            null = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            env = dict(ENV, DODODE_LINK="fd:3", DODODE_TELNET="off", TERM="ansi")
            os.execve(DODODE, [DODODE, game, node], env)
        theirs.close()
        self.sock.setblocking(False)
        self.code = None
        self.game, self.node = game, node

    def pump(self, seconds):
        r, _, _ = select.select([self.sock], [], [], seconds)
        if r:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, ConnectionResetError):
                return
            self.seen += data
            self.stream.feed(data)

    def wait_for(self, text, seconds=5):
        shown = wait_until(lambda: any(text in line for line in self.screen.display), seconds, self.pump)
        if shown and text == "Your Command" and hasattr(self, "game"):  # a door, not a watcher
            # The door makes its control socket right after its first
            # screen has left: at the main area it is watchable once that
            # is done, which a slow machine may still be doing.
            wait_until(lambda: os.path.exists(socket_of(self.game, self.node, self.pid)), 10, self.pump)
        return shown

    def wait_seen(self, text, seconds=5):
        return wait_until(lambda: text.encode() in self.seen, seconds, self.pump)

    def send(self, keys):
        self.sock.sendall(keys)

    def wait_exit(self, seconds=10):
        self.code = wait_child(self.pid, self.pump, seconds)
        return self.code

    def kill(self):
        kill_child(self.pid)


class Watcher:
    """`dodode-tool watch` on a pseudo-terminal of the given size."""

    def __init__(self, game, node, columns=80, rows=25, user=None, pid=None):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.screen = pyte.Screen(max(columns, 80), max(rows, 25))
        self.stream = pyte.ByteStream(self.screen)
        self.seen = b""
        self.pid = os.fork()
        if self.pid == 0:
            os.close(master)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            if user is not None:
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
            extra = [] if pid is None else ["--pid", str(pid)]
            os.execve(TOOL, [TOOL, "watch", game, node] + extra, ENV)
        os.close(slave)
        self.fd = master
        self.code = None

    def pump(self, seconds):
        r, _, _ = select.select([self.fd], [], [], seconds)
        if r:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            self.seen += data
            self.stream.feed(data)

    def wait_for(self, text, seconds=5):
        shown = wait_until(lambda: any(text in line for line in self.screen.display), seconds, self.pump)
        if shown and text == "Your Command" and hasattr(self, "game"):  # a door, not a watcher
            # The door makes its control socket right after its first
            # screen has left: at the main area it is watchable once that
            # is done, which a slow machine may still be doing.
            wait_until(lambda: os.path.exists(socket_of(self.game, self.node, self.pid)), 10, self.pump)
        return shown

    def drain(self):
        """Everything the tool wrote before it ended."""
        while True:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                return
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.seen += data
            self.stream.feed(data)

    def send(self, keys):
        os.write(self.fd, keys)

    def wait_exit(self, seconds=5):
        self.code = wait_child(self.pid, self.pump, seconds)
        if self.code is None:
            os.close(self.fd)
        else:
            self.drain()
        return self.code

    def kill(self):
        kill_child(self.pid)
        os.close(self.fd)


def tool_for(user):
    """The tool's path for user: another user may not reach the build tree
    (a clone in a private directory), so they run a copy in one of their
    own reach."""
    if user is None:
        return TOOL
    place = scratch.shared_temp_dir("dodode-watch-tool-")
    copy = os.path.join(place, os.path.basename(TOOL))
    shutil.copy2(TOOL, copy)
    os.chmod(copy, 0o755)
    return copy


def tool(*args, user=None):
    def become():
        if user is not None:
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
    program = tool_for(user)
    try:
        r = subprocess.run([program] + list(args), capture_output=True, env=ENV, timeout=20, preexec_fn=become)
    finally:
        if program != TOOL:
            shutil.rmtree(os.path.dirname(program), ignore_errors=True)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def socket_of(game, node, pid):
    return os.path.join(game, ".dodode", "node-%s.%d.sock" % (node, pid))


def connect_unix(path):
    """A connection to the socket at path; one too long for a socket address is
    reached through an open descriptor of its directory, as the door does."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if len(os.fsencode(path)) < 108:
        s.connect(path)
        return s
    directory = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        s.connect("/proc/self/fd/%d/%s" % (directory, os.path.basename(path)))
    finally:
        os.close(directory)
    return s


def main_area_rows(screen):
    return [line.rstrip() for line in screen.display if "Roulette wheel" in line or "Slot Machine" in line
            or "Your Command" in line]


def watching_a_caller(game):
    door = Door(game, "1", 2, "Sysop Sam")
    try:
        if not door.wait_for("Your Command"):
            fail("the caller never got the main area", door.screen)

        code, out, err = tool("nodes", game)
        if code != 0 or "Sysop Sam" not in out or "Player3" not in out or "Kelmoor Casino" not in out:
            fail("nodes does not list node 1: %d %r %r" % (code, out, err))
        row = [l for l in out.splitlines() if l.startswith("1 ")]
        if not row or "|04" in row[0] or "0:00:" not in row[0]:
            fail("the node's line is not as shown: %r" % out)
        wide = [l for l in out.splitlines() if len(l) > 80]
        if wide:
            fail("nodes does not fit 80 columns: %r" % wide)

        watcher = Watcher(game, "1")
        if not watcher.wait_for("Your Command"):
            fail("the watcher does not show the main area", watcher.screen)
        for line in main_area_rows(door.screen):
            if not any(line in shown for shown in watcher.screen.display):
                fail("the watcher lacks the caller's line %r" % line, watcher.screen)
        status = watcher.screen.display[24]
        if "Kelmoor Casino" not in status or "Sysop Sam" not in status:
            fail("row 25 is not the status line: %r" % status, watcher.screen)
        cell = watcher.screen.buffer[24][40]
        if (cell.fg, cell.bg) != ("black", "white"):
            fail("the status line is not black on light grey: %r" % ((cell.fg, cell.bg),))
        if any("Sysop Sam" in line and "Kelmoor" in line for line in door.screen.display):
            fail("the status line reached the caller", door.screen)

        # The sysop's key is a local key: the door acts on it for the caller too.
        watcher.send(b"3")
        if not door.wait_for("Go to a Slot Machine"):
            fail("a key typed in the watcher did not reach the door", door.screen)
        if not watcher.wait_for("Go to a Slot Machine"):
            fail("the watcher does not follow the screen", watcher.screen)

        # A second watcher sees the same screen; the caller goes on playing.
        second = Watcher(game, "1")
        if not second.wait_for("Go to a Slot Machine"):
            fail("a second watcher does not show the screen", second.screen)
        door.send(b"6")
        if not door.wait_seen("Visit the bank"):
            fail("the caller's key after the watcher's was lost", door.screen)
        door.send(b"\r")
        for w in (watcher, second):
            if not w.wait_for("Bank"):
                fail("a watcher missed the bank", w.screen)
        wait_until(lambda: watcher.screen.display == second.screen.display, 3,
                   lambda s: (watcher.pump(s / 2), second.pump(s / 2)))
        if watcher.screen.display != second.screen.display:
            fail("two watchers show different screens", second.screen)
        door.send(b"Q")
        if not door.wait_for("Main Area"):
            fail("the caller did not get back to the main area", door.screen)

        # A watcher that never reads: a plain connection that only holds on.
        idle = connect_unix(socket_of(game, "1", door.pid))

        # The first watcher is killed; the door keeps serving its caller.
        watcher.kill()
        for _ in range(40):
            door.seen = b""
            door.send(b"\r")
            if not door.wait_seen("Your Command"):
                fail("the door stopped serving the caller after a watcher was killed", door.screen)
        door.send(b"2\r")
        if not door.wait_for("Press Any Key to Continue"):
            fail("the caller was not served after a watcher was killed", door.screen)
        door.send(b"x")
        if not door.wait_for("Your Command"):
            fail("the caller was not served after a watcher was killed", door.screen)
        if not second.wait_for("Your Command"):
            fail("the remaining watcher stopped following", second.screen)

        # Detaching leaves the door running.
        second.send(DETACH)
        if second.wait_exit() != 0 or b"detached from node 1" not in second.seen:
            fail("the detach key did not detach (%r): %r" % (second.code, second.seen[-200:]))
        termios_ok = second.seen.rfind(b"\x1b[?7h") > second.seen.rfind(b"\x1b[?7l")
        if not termios_ok:
            fail("the watcher did not give the terminal back its line wrap")
        door.seen = b""
        door.send(b"2\r")
        if not door.wait_seen("Press Any Key to Continue"):
            fail("the door did not go on after the watcher detached", door.screen)
        door.seen = b""
        door.send(b"x")
        if not door.wait_seen("Your Command"):
            fail("the door did not go on after the watcher detached", door.screen)

        # The node ends while watched, on a terminal of 80x24: the status line
        # is on its last row, the prompt with the cursor above it.
        third = Watcher(game, "1", rows=24)
        if not third.wait_for("Your Command"):
            fail("a watcher on 80x24 does not show the screen", third.screen)
        # The first picture is drawn from the top: "Your Command" above may be
        # on the screen before the status line at the bottom is.
        wait_until(lambda: "Kelmoor Casino" in third.screen.display[23], 5, third.pump)
        if "Kelmoor Casino" not in third.screen.display[23] or third.screen.display[24].strip():
            fail("on 80x24 row 24 is not the status line", third.screen)
        door.send(b"5\r")
        if door.wait_exit() != 0:
            fail("the door did not end with 0 (%r)" % door.code)
        if third.wait_exit() != 0 or b"node 1 has ended" not in third.seen:
            fail("the watcher did not say the node ended: %r" % third.seen[-300:])
        if b"on 24 rows, one row of the node's screen was out of sight" not in third.seen:
            fail("the watcher on 80x24 did not say what it left out of sight: %r" % third.seen[-300:])
        idle.close()
        if os.path.exists(socket_of(game, "1", door.pid)):
            fail("the socket was left behind by a door that ended")
        code, out, err = tool("nodes", game)
        if code != 0 or "no node is running" not in out:
            fail("nodes after the door ended: %d %r %r" % (code, out, err))
    finally:
        door.kill()


def stale_sockets(game):
    killed = Door(game, "2", 1, "Killed Kim")
    if not killed.wait_for("Your Command"):
        fail("the door on node 2 did not start", killed.screen)
    killed.kill()
    sock_path = socket_of(game, "2", killed.pid)
    if not os.path.exists(sock_path):
        fail("a SIGKILLed door should leave its socket behind for this test")
    code, out, err = tool("watch", game, "2")
    if code != 1 or "stale" not in err:
        fail("watch on a stale socket: %d %r" % (code, err))
    code, out, err = tool("nodes", game)
    if "stale" not in out:
        fail("nodes does not report the stale socket: %r" % out)

    door = Door(game, "2", 0, "Next Nell")
    try:
        if not door.wait_for("Your Command"):
            fail("the next door on node 2 did not start", door.screen)
        code, out, err = tool("nodes", game)
        if "Next Nell" not in out or "stale" in out or os.path.exists(sock_path):
            fail("the next door did not remove the stale socket: %r" % out)
        door.send(b"5\r")
        door.wait_exit()
    finally:
        door.kill()


def two_doors_on_one_node(game):
    """A host that missed a hang-up starts the next caller's door on the
    same node: both are listed and watchable, the newest by default."""
    older = Door(game, "8", 0, "Orphan Olga")
    newer = None
    try:
        if not older.wait_for("Your Command"):
            fail("the first door on node 8 did not start", older.screen)
        newer = Door(game, "8", 1, "Live Lars")
        if not newer.wait_for("Your Command"):
            fail("the second door on node 8 did not start", newer.screen)

        code, out, err = tool("nodes", game)
        rows = [l for l in out.splitlines() if l.startswith("8 ")]
        if code != 0 or len(rows) != 2 or "Live Lars" not in rows[0] or "Orphan Olga" not in rows[1]:
            fail("nodes does not list both doors of node 8, newest first: %d %r %r" % (code, out, err))
        for row, door in zip(rows, (newer, older)):
            if row.split()[1] != str(door.pid):
                fail("the node's line does not give the door's process id %d: %r" % (door.pid, row))

        default = Watcher(game, "8")
        if not default.wait_for("Live Lars"):
            fail("watch did not take the newest door of node 8", default.screen)
        picked = Watcher(game, "8", pid=older.pid)
        if not picked.wait_for("Orphan Olga"):
            fail("watch --pid did not take the door it names", picked.screen)
        picked.send(b"3")
        if not older.wait_for("Go to a Slot Machine"):
            fail("keys of the --pid watcher did not reach its door", older.screen)
        if any("Go to a Slot Machine" in line for line in newer.screen.display):
            fail("keys of the --pid watcher reached the other door", newer.screen)
        for w in (default, picked):
            w.send(DETACH)
            if w.wait_exit() != 0:
                fail("a watcher of node 8 did not detach (%r)" % w.code)

        code, out, err = tool("watch", game, "8", "--pid", "x1")
        if code != 2 or "not a process id" not in err:
            fail("watch with a bad --pid: %d %r" % (code, err))
        code, out, err = tool("watch", game, "8", "--pid", "999999999")
        if code != 1 or "no door with process id 999999999" not in err:
            fail("watch --pid of no door: %d %r" % (code, err))

        # The newest is killed: its socket is stale, and watch takes the one that answers.
        newer.kill()
        code, out, err = tool("nodes", game)
        if "stale" not in out or "Orphan Olga" not in out:
            fail("nodes after the newest door of node 8 was killed: %r" % out)
        again = Watcher(game, "8")
        if not again.wait_for("Orphan Olga"):
            fail("watch did not fall back to the door that answers", again.screen)
        again.send(DETACH)
        again.wait_exit()
        # The next door on the node removes the stale socket and leaves the live one.
        third = Door(game, "8", 2, "Third Tim")
        try:
            if not third.wait_for("Your Command"):
                fail("the third door on node 8 did not start", third.screen)
            # A door makes its socket, and clears the stale ones, right after
            # its first screen has left: a slow machine may still be at it.
            cleared = lambda: (not os.path.exists(socket_of(game, "8", newer.pid))
                               and os.path.exists(socket_of(game, "8", older.pid)))
            deadline = time.time() + 10
            while not cleared() and time.time() < deadline:
                time.sleep(0.05)
            if not cleared():
                fail("the third door did not clear only the stale socket: %r" % os.listdir(os.path.join(game, ".dodode")))
            third.send(b"5\r")
            third.wait_exit()
        finally:
            third.kill()
        older.send(b"5\r")
        if older.wait_exit() != 0:
            fail("the first door on node 8 did not end with 0 (%r)" % older.code)
    finally:
        older.kill()
        if newer is not None:
            newer.kill()


def endings_seen_by_a_watcher(game):
    """What the door's own console would show at its end reaches the watcher,
    and every way out removes the socket."""
    for node, sig, text in (("4", signal.SIGSEGV, "Program terminated with error number 216."),
                            ("5", signal.SIGTERM, "NO CARRIER")):
        door = Door(game, node, 0, "Ending Ed")
        try:
            if not door.wait_for("Your Command"):
                fail("the door on node %s did not start" % node, door.screen)
            watcher = Watcher(game, node)
            if not watcher.wait_for("Your Command"):
                fail("the watcher of node %s shows nothing" % node, watcher.screen)
            os.kill(door.pid, sig)
            if not watcher.wait_for(text, 8):
                fail("the watcher did not see %r" % text, watcher.screen)
            door.wait_exit()
            if watcher.wait_exit() != 0 or (b"node %s has ended" % node.encode()) not in watcher.seen:
                fail("the watcher did not say node %s ended: %r" % (node, watcher.seen[-200:]))
            if os.path.exists(socket_of(game, node, door.pid)):
                fail("the socket of node %s outlived its door (%s)" % (node, sig))
        finally:
            door.kill()


def refusals(game):
    code, out, err = tool("watch", game, "7")
    if code != 1 or "no door is running on node 7" not in err:
        fail("watch of a node without a door: %d %r" % (code, err))
    code, out, err = tool("watch", game, "../1")
    if code != 2 or "not a node" not in err:
        fail("watch of a bad node name: %d %r" % (code, err))
    code, out, err = tool("watch", game + "/missing", "1")
    if code != 1 or "no such directory" not in err:
        fail("watch of a missing directory: %d %r" % (code, err))

    door = Door(game, "3", 0, "Small Sue")
    try:
        if not door.wait_for("Your Command"):
            fail("the door on node 3 did not start", door.screen)
        small = Watcher(game, "3", columns=70, rows=20)
        if small.wait_exit() != 1 or b"needs at least 80x24" not in small.seen:
            fail("a small terminal was not refused: %r" % small.seen)
        code, out, err = tool("watch", game, "3")  # standard input and output are pipes
        if code != 1 or "needs a terminal" not in err:
            fail("watch without a terminal: %d %r" % (code, err))

        run_dir = os.path.join(game, ".dodode")
        if stat.S_IMODE(os.stat(run_dir).st_mode) != 0o700:
            fail("the run directory is not 0700")
        if stat.S_IMODE(os.stat(socket_of(game, "3", door.pid)).st_mode) != 0o600:
            fail("the socket is not 0600")
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(game, 0o755)  # nobody may reach the run directory, not into it
            code, out, err = tool("watch", game, "3", user=nobody)
            if code != 1 or "permission denied" not in err:
                fail("another user could reach the node: %d %r" % (code, err))
            code, out, err = tool("nodes", game, user=nobody)
            if code != 1 or "Small Sue" in out or "Permission denied" not in err:
                fail("another user could list the node: %d %r %r" % (code, out, err))
        if not door.wait_for("Your Command"):
            fail("the door did not go on", door.screen)
        door.send(b"5\r")
        door.wait_exit()
    finally:
        door.kill()


def main():
    # As root, another user is shown the door: the game directory must be in its reach.
    game = scratch.shared_temp_dir("dodode-watch-") if os.geteuid() == 0 else tempfile.mkdtemp(prefix="dodode-watch-")
    try:
        with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
            f.write(player_file(4))
        watching_a_caller(game)
        stale_sockets(game)
        two_doors_on_one_node(game)
        endings_seen_by_a_watcher(game)
        refusals(game)
    finally:
        shutil.rmtree(game, ignore_errors=True)
    print("watch: ok")


if __name__ == "__main__":
    main()
