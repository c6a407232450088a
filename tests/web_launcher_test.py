"""The launcher's web side from outside, without a browser: the page's
files and what they are refused for, the WebSocket handshake that only the
page's own origin passes, the protocol's edges (pings, a close, text, an
unmasked or oversized frame), the same nodes and limits for WebSocket
callers as for telnet callers, on one set of nodes, and the hang-up of a
WebSocket caller's door when the launcher stops.

    /usr/bin/python3 web_launcher_test.py DODODE DODODE_TOOL
"""
import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telnet_launcher_test as t  # noqa: E402
import web_support as w  # noqa: E402

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])


def status_of(answer):
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def serves_the_page(port):
    def get(path, host="127.0.0.1:%d" % port, method="GET"):
        return w.http_request(port, ("%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method, path, host)).encode())
    page = get("/")
    if status_of(page) != "HTTP/1.1 200 OK" or b"<title>Kelmoor Casino</title>" not in page:
        w.fail("the page was not served: %r" % page[:300])
    if b"frame-ancestors 'none'" not in page or b"X-Frame-Options: DENY" not in page:
        w.fail("the page may be framed by another site: %r" % page.split(b"\r\n\r\n")[0])
    # Gzipped to a browser that takes it, and 304 on a reload that names its tag.
    zipped = w.http_request(port, b"GET /xterm.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n\r\n")
    head, _, body = zipped.partition(b"\r\n\r\n")
    tag = [line[6:] for line in head.split(b"\r\n") if line.startswith(b"ETag: ")]
    if b"Content-Encoding: gzip" not in head or not tag or b"window.Terminal" not in gzip.decompress(body):
        w.fail("the terminal's script did not come gzipped with a tag: %r" % head)
    again = w.http_request(port, b"GET /xterm.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n"
                           b"If-None-Match: " + tag[0] + b"\r\n\r\n")
    if status_of(again) != "HTTP/1.1 304 Not Modified" or not again.endswith(b"\r\n\r\n"):
        w.fail("a reload with the tag was not answered 304 alone: %r" % again[:300])
    script = get("/xterm.js")
    with open(os.path.join(os.path.dirname(DODODE), "web", "xterm.js"), "rb") as f:
        built = f.read()  # the terminal as the build bundled it
    if status_of(script) != "HTTP/1.1 200 OK" or not script.endswith(b"\r\n\r\n" + built):
        w.fail("the terminal's script was not served whole")
    cases = [  # (what, path, host, method, status)
        ("a file that is not the page's", "/../../etc/passwd", None, "GET", "404"),
        ("a name that is not ours (rebinding)", "/", "attacker.example:%d" % port, "GET", "403"),
        ("a name given with --web-host", "/", "casino.example:%d" % port, "GET", "200"),
        ("localhost", "/page.js", "localhost:%d" % port, "GET", "200"),
        ("a method other than GET", "/", None, "POST", "405"),
    ]
    for what, path, host, method, want in cases:
        answer = get(path, host or "127.0.0.1:%d" % port, method)
        if status_of(answer).split(" ")[1] != want:
            w.fail("%s: %s, not %s" % (what, status_of(answer), want))
    if status_of(w.http_request(port, b"\x16\x03\x01 not http\r\n\r\n")).split(" ")[1] != "400":
        w.fail("a request that is not HTTP was not refused")


def unfinished_requests(port):
    """Requests that never end hold no more than eight connections of one
    address open: a ninth is served, and the oldest of the eight goes."""
    held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(8)]
    for s in held:
        s.sendall(b"GET / HTTP/1.1\r\n")  # and never the rest
    time.sleep(0.2)  # taken in the order they came: these eight first
    with socket.create_connection(("127.0.0.1", port), timeout=5) as ninth:
        ninth.sendall(b"GET /page.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        if not ninth.recv(100).startswith(b"HTTP/1.1 200 OK"):
            w.fail("a ninth request of an address holding eight unfinished ones was not served")
    try:
        dropped = held[0].recv(100) == b""
    except ConnectionResetError:
        dropped = True
    if not dropped:
        w.fail("the oldest unfinished request of the address was not let go")
    for s in held:
        s.close()


def handshake_refusals(port):
    """Only the page's own origin opens the casino's WebSocket."""
    here = "127.0.0.1:%d" % port
    good = {"Host": here, "Upgrade": "websocket", "Connection": "keep-alive, Upgrade",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13",
            "Origin": "http://" + here}
    cases = [  # (what, changed headers, extra header lines, status)
        ("the page's own origin", {}, "", "101"),
        ("another site's page", {"Origin": "http://attacker.example"}, "", "403"),
        ("another port of this machine", {"Origin": "http://127.0.0.1:1"}, "", "403"),
        ("no origin", {"Origin": None}, "", "403"),
        ("an origin given twice", {}, "Origin: http://attacker.example\r\n", "403"),
        ("a rebound name", {"Host": "attacker.example:%d" % port, "Origin": "http://attacker.example:%d" % port},
         "", "403"),
        ("another protocol version", {"Sec-WebSocket-Version": "8"}, "", "426"),
        ("a key that is not 16 bytes", {"Sec-WebSocket-Key": "c2hvcnQ="}, "", "400"),
        ("no upgrade", {"Upgrade": None}, "", "426"),
    ]
    for what, changed, extra, want in cases:
        headers = dict(good, **changed)
        head = "GET /casino HTTP/1.1\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in headers.items()
                                                     if v is not None) + extra + "\r\n"
        answer = w.http_request(port, head.encode()) if want != "101" else None
        if answer is None:
            caller = w.WebCaller(port)
            if not caller.accepted:
                w.fail("%s: refused with %r" % (what, caller.status))
            caller.sock.close()
        elif status_of(answer).split(" ")[1] != want:
            w.fail("%s: %s, not %s" % (what, status_of(answer), want))
        elif want == "426" and b"\r\nSec-WebSocket-Version: 13\r\n" not in answer.split(b"\r\n\r\n")[0] + b"\r\n":
            w.fail("%s: the 426 does not name the version we speak: %r" % (what, answer))


def protocol_edges(port):
    """Each caller at the login prompt; what it sends and what must follow."""
    caller = w.WebCaller(port)
    caller.wait_for(b"Play which character")
    caller.send_raw(w.frame(0x9, b"still there?"))
    caller.pump(0.5)
    if (0xA, b"still there?") not in caller.frames:
        w.fail("a ping was not answered with its pong: %r" % caller.frames)
    caller.send_raw(w.frame(0x8, (1000).to_bytes(2, "big")))
    caller.wait_closed()
    if not caller.frames or caller.frames[-1][0] != 0x8:
        w.fail("a close was not answered with a close: %r" % caller.frames[-3:])
    cases = [  # (what, bytes sent, close code)
        ("a text frame", w.frame(0x1, b"1\r"), 1003),
        ("an unmasked frame", w.frame(0x2, b"1\r", mask=False), 1002),
        ("a frame with a reserved bit", w.frame(0x2, b"1\r", rsv=0x40), 1002),
        ("a continuation out of the blue", w.frame(0x0, b"1\r"), 1002),
        # Only the header: the size alone is refused, before any payload.
        ("a frame of a megabyte", w.frame(0x2, b"x" * (1 << 20))[:14], 1009),
        ("a ping of 126 bytes", w.frame(0x9, b"x" * 126), 1002),
        ("a fragmented ping", w.frame(0x9, b"x", final=False), 1002),
        # A close's body: nothing, or a code a peer may send and UTF-8.
        ("a close of one byte", w.frame(0x8, b"\x03"), 1002),
        ("close code 1005 (no code)", w.frame(0x8, (1005).to_bytes(2, "big")), 1002),
        ("close code 1006 (lost)", w.frame(0x8, (1006).to_bytes(2, "big")), 1002),
        ("close code 999", w.frame(0x8, (999).to_bytes(2, "big")), 1002),
        ("close code 1004", w.frame(0x8, (1004).to_bytes(2, "big")), 1002),
        ("close code 2000", w.frame(0x8, (2000).to_bytes(2, "big")), 1002),
        ("close code 5000", w.frame(0x8, (5000).to_bytes(2, "big")), 1002),
        ("a close reason not in UTF-8", w.frame(0x8, (1000).to_bytes(2, "big") + b"\xff"), 1007),
        ("close code 3000 with a reason", w.frame(0x8, (3000).to_bytes(2, "big") + b"bye"), 3000),
        ("close code 4999", w.frame(0x8, (4999).to_bytes(2, "big")), 4999),
    ]
    for what, data, code in cases:
        caller = w.WebCaller(port)
        caller.wait_for(b"Play which character")
        caller.send_raw(data)
        caller.wait_closed()
        closes = [payload for opcode, payload in caller.frames if opcode == 0x8]
        if not closes or int.from_bytes(closes[0][:2], "big") != code:
            w.fail("%s: closed with %r, not %d" % (what, closes, code))
    # A key typed in two fragments still makes one choice.
    caller = w.WebCaller(port)
    caller.wait_for(b"Play which character")
    caller.send_raw(w.frame(0x2, b"q", final=False) + w.frame(0x0, b"\r"))
    caller.wait_for(b"Goodbye")
    caller.wait_closed()
    if close_of(caller) != (1000, b""):
        w.fail("leaving at the prompt did not close with 1000: %r" % (close_of(caller),))
    # An empty close is answered with an empty close.
    caller = w.WebCaller(port)
    caller.wait_for(b"Play which character")
    caller.send_raw(w.frame(0x8, b""))
    caller.wait_closed()
    if [p for o, p in caller.frames if o == 0x8] != [b""]:
        w.fail("an empty close was not answered with one: %r" % caller.frames[-2:])


def close_of(caller):
    """(code, reason) of the first close frame the launcher sent."""
    closes = [payload for opcode, payload in caller.frames if opcode == 0x8]
    if not closes or len(closes[0]) < 2:
        return None
    return int.from_bytes(closes[0][:2], "big"), closes[0][2:]


def limits_shared_with_telnet(game):
    """Three nodes, two of them for one address: WebSocket and telnet
    callers share the nodes and the address's count."""
    launcher, telnet_port, port = w.start_launcher(DODODE, game, "--nodes", "3")
    try:
        web = w.WebCaller(port)
        if web.log_in(b"1") != 1:
            w.fail("the first WebSocket caller was not on node 1", web.seen)
        web.wait_for(b"Your Command")
        telnet = t.TelnetCaller(telnet_port)
        t.log_in(telnet, b"2", 2)
        telnet.wait_for(b"Your Command")
        refused = w.WebCaller(port)
        refused.wait_for(b"Your address holds as many nodes as it may")
        refused.wait_closed()
        if close_of(refused) != (4001, b"Your address holds as many nodes as it may; try again later."):
            w.fail("a refusal did not close with 4001 and its words: %r" % (close_of(refused),))
        elsewhere = w.WebCaller(port, source="127.0.0.2")
        if elsewhere.log_in(b"3") != 3:
            w.fail("a caller from another address was not given node 3", elsewhere.seen)
        elsewhere.wait_for(b"Your Command")
        busy = w.WebCaller(port, source="127.0.0.3")
        busy.wait_for(b"All nodes are busy")
        busy.wait_closed()
        telnet_busy = t.TelnetCaller(telnet_port, source="127.0.0.3")
        telnet_busy.wait_for(b"All nodes are busy")
        # The WebSocket caller goes away in the door: a hang-up, as for telnet.
        web.sock.close()
        end = time.time() + 10
        while time.time() < end and "hangup" not in [how for _, how in w.book_ends(game)]:
            time.sleep(0.05)
        if "hangup" not in [how for _, how in w.book_ends(game)]:
            w.fail("the door of a WebSocket caller that went away did not end with how=hangup: %r"
                   % w.book_ends(game))
        # The other WebSocket caller leaves the casino: the WebSocket closes.
        elsewhere.send(b"q\r")
        elsewhere.wait_closed()
        if close_of(elsewhere) != (1000, b""):
            w.fail("leaving the casino did not close with 1000: %r" % (close_of(elsewhere),))
        telnet.send(b"q\r")
        telnet.wait_closed()
    finally:
        launcher.kill()
        launcher.wait()


def stop_with_a_web_door_running(game):
    """Stopping the launcher hangs up a WebSocket caller's door as it does a
    telnet caller's: the door ends with code 0 and how=hangup, and the
    browser is told the server goes away (close code 1001)."""
    before = len(w.book_ends(game))
    launcher, _, port = w.start_launcher(DODODE, game)
    caller = w.WebCaller(port)
    caller.log_in(b"4")
    caller.wait_for(b"Your Command")
    launcher.send_signal(signal.SIGTERM)
    caller.wait_closed(seconds=15)
    try:
        code = launcher.wait(timeout=15)
    except subprocess.TimeoutExpired:
        launcher.kill()
        w.fail("the launcher did not stop")
    log = launcher.stderr.read().decode(errors="replace").splitlines()
    ended = [line for line in log if "ended with exit code" in line]
    if code != 0 or len(ended) != 1 or not ended[0].endswith(" 0"):
        w.fail("the launcher (code %d) or the door did not end well:\n%s" % (code, "\n".join(log)))
    closes = [payload for opcode, payload in caller.frames if opcode == 0x8]
    if [int.from_bytes(c[:2], "big") for c in closes] != [1001]:
        w.fail("the browser was not told the server goes away: %r" % closes)
    if [how for _, how in w.book_ends(game)[before:]] != ["hangup"]:
        w.fail("the door did not end as hung up: %r" % w.book_ends(game)[before:])


def door_refusal_closes_with_its_words(game):
    """A character taken on another node between the list and the choice:
    the door refuses, and the close (4001) carries the door's own line."""
    launcher, telnet_port, port = w.start_launcher(DODODE, game)
    try:
        web = w.WebCaller(port)
        web.wait_for(b"Play which character")
        telnet = t.TelnetCaller(telnet_port)
        t.log_in(telnet, b"5")
        telnet.wait_for(b"Your Command")
        web.send(b"5\r")
        web.wait_closed(seconds=15)
        closed = close_of(web)
        if closed is None or closed[0] != 4001 or b"playing on another node" not in closed[1]:
            w.fail("the door's refusal did not close with 4001 and its words: %r" % (closed,), web.seen)
        telnet.send(b"q\r")
        telnet.wait_closed()
    finally:
        launcher.kill()
        launcher.wait()


def type_ahead_kept(game):
    """A key sent the moment the main area shows is taken, over WebSocket
    and telnet: no BBS relay sits between the launcher and the door, so
    the door drops nothing at its start."""
    launcher, telnet_port, port = w.start_launcher(DODODE, game)
    try:
        web = w.WebCaller(port)
        web.log_in(b"3")
        web.wait_for(b"Your Command")
        web.sock.sendall(w.frame(0x2, b"2"))
        web.wait_for(b"See Credits", since=web.seen.rfind(b"Your Command"))
        telnet = t.TelnetCaller(telnet_port)
        t.log_in(telnet, b"4")
        telnet.wait_for(b"Your Command")
        telnet.sock.sendall(b"2")
        telnet.wait_for(b"See Credits", since=telnet.seen.rfind(b"Your Command"))
    finally:
        launcher.kill()
        launcher.wait()


def idle_login(game):
    """Pings are not typing: a WebSocket caller that only pings is let go
    at the login's idle time like a silent telnet caller."""
    launcher, _, port = w.start_launcher(DODODE, game, "--login-idle", "2")
    try:
        caller = w.WebCaller(port)
        caller.wait_for(b"Play which character")
        opened = time.time()
        while not caller.closed and time.time() - opened < 10:
            caller.send_raw(w.frame(0x9, b""))
            caller.pump(0.5)
        if not caller.closed:
            w.fail("a WebSocket login that only pinged stayed open")
        if time.time() - opened < 1.5:
            w.fail("a WebSocket login was let go before its idle time")
    finally:
        launcher.kill()
        launcher.wait()


def main():
    work = tempfile.mkdtemp(prefix="dodode-web-")
    game = os.path.join(work, "game")
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        launcher, _, port = w.start_launcher(DODODE, game, "--web-host", "Casino.Example", "--per-address", "8")
        try:
            serves_the_page(port)
            unfinished_requests(port)
            handshake_refusals(port)
            protocol_edges(port)
        finally:
            launcher.kill()
            launcher.wait()
        limits_shared_with_telnet(game)
        stop_with_a_web_door_running(game)
        type_ahead_kept(game)
        door_refusal_closes_with_its_words(game)
        idle_login(game)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("web launcher: ok")


if __name__ == "__main__":
    main()
