"""The telnet launcher and the nodes it really has.

A door started by someone else (here the test, as a BBS sharing the game
directory would) holds node 1: the launcher's first caller gets node 2, the
next finds every node busy, and once that door has ended node 1 is served
again. One address holds no more nodes than it may, while another address
still gets one. A connection that types nothing at the login prompt is
closed after the login's idle time, while one that keeps typing stays.

    /usr/bin/python3 telnet_launcher_nodes_test.py DODODE DODODE_TOOL
"""
import importlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telnet_launcher_test as t  # noqa: E402  (the callers and the launcher's start)
from pty_door import write_drop_file  # noqa: E402

LOGIN_IDLE_SECONDS = 4


def launcher_room(name):
    """One of the launcher's modules, for the cases no connection can make."""
    sys.path.insert(0, os.path.dirname(t.LAUNCHER))
    return importlib.import_module("dodode_launcher." + name)


class OtherDoor:
    """The real door on node 1, its caller on a socket pair, started
    outside the launcher."""

    def __init__(self, game):
        write_drop_file(game, "1", 0, "Elsewhere Ed")
        self.sock, theirs = socket.socketpair()
        env = {"PATH": "/usr/bin:/bin", "DODODE_LINK": "fd:%d" % theirs.fileno(), "DODODE_TELNET": "off"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.proc = subprocess.Popen([t.DODODE, game, "1"], env=env, pass_fds=[theirs.fileno()],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        theirs.close()
        self.seen = b""
        self.first_output = None

    def wait_for(self, text, seconds=10):
        self.sock.settimeout(0.1)
        end = time.time() + seconds
        while time.time() < end:
            if text in self.seen:
                return
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            if self.first_output is None:
                self.first_output = time.time()
            self.seen += data
        t.fail("the other door never showed %r" % text, self.seen)

    def leave(self):
        # The door drops what comes in its link's first quarter second.
        if self.first_output is not None:
            time.sleep(max(0.0, self.first_output + 0.3 - time.time()))
        self.sock.sendall(b"q\r")
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            t.fail("the other door did not end")
        if code != 0:
            t.fail("the other door ended with %d" % code)


def skips_a_busy_node(game):
    other = OtherDoor(game)
    launcher, port = t.start_launcher(game, "--nodes", "2", "--per-address", "2")
    try:
        other.wait_for(b"Your Command")
        # The node is busy once its door's control socket answers, which the
        # door makes right after its first screen: a slow machine (an
        # emulated one) may still be at it.
        doors = launcher_room("gamefiles").GameFiles(t.TOOL, game)
        deadline = time.time() + 20
        while 1 in doors.free_nodes(1) and time.time() < deadline:
            time.sleep(0.05)
        first = t.TelnetCaller(port)
        t.log_in(first, b"2", 2)
        first.wait_for(b"Your Command")
        second = t.TelnetCaller(port)
        second.wait_for(b"All nodes are busy")
        second.wait_closed()
        # The other door ends: its node is free again.
        other.leave()
        third = t.TelnetCaller(port)
        t.log_in(third, b"3", 1)
        third.wait_for(b"Your Command")
        for caller in (first, third):
            caller.send(b"q\r")
            caller.wait_closed()
    finally:
        if other.proc.poll() is None:
            other.proc.kill()
        launcher.kill()
        launcher.wait()


def keeps_to_the_per_address_limit(game):
    # Three nodes: one address may hold two of them (half, rounded up).
    launcher, port = t.start_launcher(game, "--nodes", "3")
    try:
        first, second = t.TelnetCaller(port), t.TelnetCaller(port)
        t.log_in(first, b"1", 1)
        first.wait_for(b"Your Command")
        second.wait_for(b"Play which character")
        third = t.TelnetCaller(port)
        third.wait_for(b"Your address holds as many nodes as it may")
        third.wait_closed()
        elsewhere = t.TelnetCaller(port, source="127.0.0.2")
        t.log_in(elsewhere, b"3", 3)
        elsewhere.wait_for(b"Your Command")
        # A node given back is the address's to take again.
        second.send(b"q\r")
        second.wait_closed()
        # The launcher counts the node as given back once it has seen that
        # caller's process end.
        end = time.time() + 10
        while True:
            again = t.TelnetCaller(port)
            again.pump(0.5)
            if b"Play which character" in again.seen or time.time() > end:
                break
            again.sock.close()
        again.wait_for(b"Play which character")
        for caller in (first, elsewhere):
            caller.send(b"q\r")
            caller.wait_closed()
        again.send(b"q\r")
        again.wait_closed()
    finally:
        launcher.kill()
        launcher.wait()
    cases = [("127.0.0.1", "127.0.0.1"), ("::ffff:10.1.2.3", "10.1.2.3"),
             ("2001:db8::1", "2001:db8::/64"), ("2001:db8::ffff:2", "2001:db8::/64"),
             ("2001:db8:0:1::1", "2001:db8:0:1::/64"), ("fe80::1%eth0", "fe80::/64")]
    key = launcher_room("admission").address_key
    for host, want in cases:
        if key(host) != want:
            t.fail("the address %s counts as %s, not %s" % (host, key(host), want))


def closes_a_silent_login(game):
    launcher, port = t.start_launcher(game, "--nodes", "2", "--per-address", "2",
                                      "--login-idle", str(LOGIN_IDLE_SECONDS))
    try:
        silent = t.TelnetCaller(port)  # negotiates, as clients do, and types nothing
        silent.wait_for(b"Play which character")
        typing = t.TelnetCaller(port)
        typing.wait_for(b"Play which character")
        opened = time.time()
        # The typing caller types a digit every idle time's third, then erases it.
        while not silent.closed and time.time() - opened < LOGIN_IDLE_SECONDS * 2:
            typing.send(b"1")
            typing.pump(0.2)
            typing.send(b"\b")
            silent.pump(LOGIN_IDLE_SECONDS / 3)
            typing.pump(0.1)
        took = time.time() - opened
        if not silent.closed:
            t.fail("a login that typed nothing stayed open for %d s" % took, silent.seen)
        if took < LOGIN_IDLE_SECONDS - 1:
            t.fail("a silent login was closed after %.1f s, before the idle limit" % took)
        if typing.closed:
            t.fail("a login that kept typing was closed", typing.seen)
        typing.send(b"q\r")
        typing.wait_for(b"Goodbye")
        typing.wait_closed()
    finally:
        launcher.kill()
        launcher.wait()


def main():
    work = tempfile.mkdtemp(prefix="dodode-telnet-nodes-")
    game = os.path.join(work, "game")
    try:
        subprocess.run([t.TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        skips_a_busy_node(game)
        keeps_to_the_per_address_limit(game)
        closes_a_silent_login(game)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("telnet launcher nodes: ok")


if __name__ == "__main__":
    main()
