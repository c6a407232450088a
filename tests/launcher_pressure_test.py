"""The launcher under pressure from outside: eight addresses (127.0.0.2-9)
each holding eight one-byte requests open, and reopening them as they are
closed, while a ninth address loads the page, logs in over WebSocket and
over telnet; and a WebSocket caller flooding its door with 4 KiB frames of
keys, whose door's output must keep coming while it does.

    /usr/bin/python3 launcher_pressure_test.py DODODE DODODE_TOOL
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telnet_launcher_test as t  # noqa: E402
import web_support as w  # noqa: E402

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])
ATTACKERS = ["127.0.0.%d" % n for n in range(2, 10)]


class Attack:
    """Each attacker address keeps `count` connections to port open, each
    having sent `opening` and nothing more; one closed by the launcher is
    opened again at once."""

    def __init__(self, port, opening, count=8):
        self.port, self.opening, self.count = port, opening, count
        self.stopped = False
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, source):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2, source_address=(source, 0))
            s.sendall(self.opening)
            s.setblocking(False)
            return s
        except OSError:
            return None

    def run(self):
        held = {}  # socket -> its address
        while not self.stopped:
            for source in ATTACKERS:
                while sum(1 for a in held.values() if a == source) < self.count and not self.stopped:
                    s = self.open(source)
                    if s is None:
                        break
                    held[s] = source
            ready, _, _ = select.select(list(held), [], [], 0.05)
            for s in ready:
                try:
                    gone = s.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    del held[s]
                    s.close()
                    self.reopened += 1
        for s in held:
            s.close()

    def stop(self):
        self.stopped = True
        self.thread.join()


def pages_under_attack(port):
    """Every page load from another address is answered meanwhile."""
    attack = Attack(port, b"G")
    try:
        time.sleep(1)  # the attack's 64 requests are in
        answered = 0
        for n in range(48):
            path = ["/", "/page.css", "/page.js", "/xterm.css", "/xterm.js", "/font.ttf"][n % 6]
            answer = w.http_request(port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
            answered += answer.startswith(b"HTTP/1.1 200 OK")
        if answered != 48:
            w.fail("%d of 48 page requests answered under the attack" % answered)
    finally:
        attack.stop()


def logins_under_attack(game):
    """Silent logins from eight addresses fill every node; a caller from
    another address still gets a node, over WebSocket and over telnet, and
    plays."""
    launcher, telnet_port, port = w.start_launcher(DODODE, game, "--nodes", "8")
    try:
        for opening, kind in ((b"", "telnet"), (None, "web")):
            target = telnet_port if kind == "telnet" else port
            head = opening if opening is not None else (
                "GET /casino HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Origin: http://127.0.0.1:%d\r\n\r\n" % (port, port)).encode()
            attack = Attack(target, head, count=4)
            try:
                # Every node at a login of the attack, each older than the
                # few seconds a new login is left to choose in.
                time.sleep(6)
                if kind == "telnet":
                    caller = t.TelnetCaller(telnet_port)
                    node = t.log_in(caller, b"1")
                else:
                    caller = w.WebCaller(port)
                    node = caller.log_in(b"1")
                caller.wait_for(b"Your Command")
                caller.send(b"q\r")
                # The page closes when the door has exited: a sanitizer
                # build's door checks for leaks first, slow on a busy machine.
                caller.wait_closed(seconds=60)
                if not node:
                    w.fail("the %s caller got no node under the attack" % kind, caller.seen)
            finally:
                attack.stop()
            time.sleep(4)  # this address may make room again (once every ten seconds)
    finally:
        launcher.kill()
        launcher.wait()


def key_flood(game):
    """4 KiB frames of keys for a few seconds: the door's output keeps
    coming, and the caller can still leave the casino."""
    launcher, _, port = w.start_launcher(DODODE, game)
    try:
        caller = w.WebCaller(port)
        caller.log_in(b"2")
        caller.wait_for(b"Your Command")
        keys = w.frame(0x2, b"2\r" * 2048)  # the sign by the door, and back: output for every pair
        caller.sock.setblocking(False)
        end = time.time() + 4
        pending = b""
        last_growth, size = time.time(), len(caller.seen)
        while time.time() < end:
            if not pending:
                pending = keys
            try:
                pending = pending[caller.sock.send(pending):]
            except BlockingIOError:
                pass
            caller.pump(0.01)
            if len(caller.seen) > size:
                last_growth, size = time.time(), len(caller.seen)
            if time.time() - last_growth > 1.5:
                w.fail("the door's output stopped for 1.5 s under the key flood", caller.seen)
            if caller.closed:
                w.fail("the visit ended under the key flood", caller.seen)
        while pending:
            try:
                pending = pending[caller.sock.send(pending):]
            except BlockingIOError:
                caller.pump(0.01)
        caller.sock.setblocking(True)
        # The keys the door took play out; then back at the main area, and out.
        size = -1
        while size != len(caller.seen):
            size = len(caller.seen)
            caller.pump(1)
        for _ in range(5):
            if caller.seen.rfind(b"Your Command") > caller.seen.rfind(b"Press Any Key"):
                break
            caller.send(b"\r")
            caller.pump(0.5)
        caller.send(b"q\r")
        caller.wait_closed(seconds=60)
        ends = w.book_ends(game)
        if not ends or ends[-1][1] == "hangup":
            w.fail("the flooding caller's door did not end as a leave: %r" % ends[-3:], caller.seen)
    finally:
        launcher.kill()
        launcher.wait()


def main():
    work = tempfile.mkdtemp(prefix="dodode-pressure-")
    game = os.path.join(work, "game")
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        launcher, _, port = w.start_launcher(DODODE, game)
        try:
            pages_under_attack(port)
        finally:
            launcher.kill()
            launcher.wait()
        logins_under_attack(game)
        key_flood(game)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("launcher under pressure: ok")


if __name__ == "__main__":
    main()
