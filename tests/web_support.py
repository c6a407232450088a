"""Shared pieces of the web page's tests: a WebSocket caller written from
the protocol (so the tests can also send what a browser never would), the
launcher started with its web side, and a headless Chromium driven through
the DevTools protocol on a pipe.
"""
import base64
import hashlib
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "dodode-telnetd")
WS_PATH = "/casino"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def fail(message, seen=b""):
    sys.stderr.write("FAIL: %s\n" % message)
    if seen:
        sys.stderr.write("last bytes seen: %r\n" % seen[-800:])
    sys.exit(1)


def start_launcher(dodode, game, *extra):
    """The launcher with a web port; (process, telnet port, web port)."""
    p = subprocess.Popen([sys.executable, LAUNCHER, game, "0", "--web", "0", "--dodode", dodode] + list(extra),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    # Both lines come at once, or the launcher ends and they are empty.
    lines = [p.stdout.readline().decode() for _ in range(2)]
    if not lines[0].startswith("listening on 127.0.0.1:") or not lines[1].startswith("web page on http://127.0.0.1:"):
        p.kill()
        fail("the launcher did not report its ports: %r %r" % (lines, p.stderr.read()))
    return p, int(lines[0].rsplit(":", 1)[1]), int(lines[1].rstrip().rstrip("/").rsplit(":", 1)[1])


def http_request(port, head):
    """The raw answer to a request head sent as it is."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(head)
        answer = b""
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                return answer  # left open: a WebSocket accepted, say
            if not data:
                return answer
            answer += data


def frame(opcode, payload, final=True, mask=True, rsv=0):
    """A client's frame (masked, as a browser sends it, unless told not)."""
    n = len(payload)
    first = (0x80 if final else 0) | rsv | opcode
    bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([first, bit | n])
    elif n < 65536:
        head = bytes([first, bit | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WebCaller:
    """A WebSocket caller: the handshake as a browser on the page sends it,
    then the casino's bytes out of binary frames, kept in seen."""

    def __init__(self, port, origin=None, host=None, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(source, 0) if source else None)
        host = host or "127.0.0.1:%d" % port
        key = self.handshake(host, origin or "http://" + host)
        want = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest())
        if self.accepted and b"Sec-WebSocket-Accept: " + want not in self.head:
            fail("the handshake's answer does not accept our key: %r" % self.head)

    def handshake(self, host, origin, extra=""):
        """Sends the opening request on self.sock (extra: more header lines)
        and reads the answer's head; returns the key it sent."""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n%s\r\n"
                           % (WS_PATH, host, key, origin, extra)).encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            data = self.sock.recv(4096)
            if not data:
                break
            self.raw += data
        self.status, _, _ = self.raw.partition(b"\r\n")
        self.head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        self.accepted = self.status.startswith(b"HTTP/1.1 101")
        self.seen = b""
        self.frames = []  # (opcode, payload) of every frame received
        self.closed = False
        self.door_from = None
        self.door_output_at = None
        return key

    def _parse(self):
        while len(self.raw) >= 2:
            n, at = self.raw[1] & 0x7F, 2
            if self.raw[1] & 0x80:
                fail("the server masked a frame")
            if n == 126:
                if len(self.raw) < 4:
                    return
                n, at = int.from_bytes(self.raw[2:4], "big"), 4
            elif n == 127:
                if len(self.raw) < 10:
                    return
                n, at = int.from_bytes(self.raw[2:10], "big"), 10
            if len(self.raw) < at + n:
                return
            opcode, payload = self.raw[0] & 0x0F, self.raw[at:at + n]
            self.raw = self.raw[at + n:]
            self.frames.append((opcode, payload))
            if opcode == 0x2:
                self.seen += payload
                if self.door_from is not None and self.door_output_at is None and \
                        b"\x1b" in self.seen[self.door_from:]:
                    self.door_output_at = time.time()

    def pump(self, seconds):
        end = time.time() + seconds
        self._parse()
        while not self.closed and time.time() < end:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if r:
                try:
                    data = self.sock.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    data = b""
                if not data:
                    self.closed = True
                    return
                self.raw += data
                self._parse()

    def wait_for(self, text, seconds=10, since=0):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.seen[since:]:
                return
            if self.closed:
                break
            self.pump(0.05)
        fail("the WebSocket caller never saw %r" % text, self.seen)

    def wait_closed(self, seconds=10):
        end = time.time() + seconds
        while not self.closed and time.time() < end:
            self.pump(0.1)
        if not self.closed:
            fail("the WebSocket stayed open", self.seen)

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            self.closed = True  # the launcher has closed the connection already

    def send(self, keys):
        # The door drops what comes in its link's first quarter second.
        if self.door_from is not None:
            end = time.time() + 10
            while self.door_output_at is None and not self.closed and time.time() < end:
                self.pump(0.02)
            if self.door_output_at is not None:
                self.pump(max(0.0, self.door_output_at + 0.3 - time.time()))
        self.sock.sendall(frame(0x2, keys))

    def log_in(self, choice):
        """Picks a character; returns the node the launcher gave."""
        self.wait_for(b"Play which character")
        node = int(self.seen.split(b"Kelmoor Casino - node ", 1)[1].split(b"\r", 1)[0])
        self.send(choice + b"\r")
        self.door_from = len(self.seen)
        return node

    def mark(self):
        return len(self.seen)


def book_ends(game):
    """The "end" lines of the casino's book: (pid, how)."""
    try:
        with open(os.path.join(game, "DODODE.LOG"), "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except FileNotFoundError:
        return []
    ends = []
    for line in lines:
        fields = line.split(" ")
        if len(fields) > 3 and fields[3] == "end":
            how = [f[4:] for f in fields if f.startswith("how=")]
            ends.append((int(fields[2]), how[0] if how else None))
    return ends


# ---- headless Chromium ------------------------------------------------------

def find_chromium():
    given = os.environ.get("DODODE_CHROMIUM")
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """Chromium without a window, on a profile of its own, spoken to with
    the DevTools protocol over its pipe (JSON messages ended by a NUL)."""

    def __init__(self, path):
        self.profile = tempfile.mkdtemp(prefix="dodode-chromium-")
        # Chromium makes its one-instance socket in a directory of its own
        # below TMPDIR and stops when that path is too long for a socket
        # address: then /tmp gives it room.
        self.temp = tempfile.mkdtemp(prefix="dodode-chromium-tmp-")
        if len(os.path.join(self.temp, "org.chromium.Chromium.XXXXXX", "SingletonSocket")) >= 108:
            os.rmdir(self.temp)
            self.temp = tempfile.mkdtemp(prefix="dodode-chromium-tmp-", dir="/tmp")
        commands_r, self.commands = os.pipe()
        self.events, events_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + self.profile, "--remote-debugging-pipe", "--window-size=900,700",
                 "--force-device-scale-factor=1", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")  # Chromium's sandbox refuses to run as root

        def pipes():
            os.dup2(commands_r, 3)
            os.dup2(events_w, 4)
        self.proc = subprocess.Popen([path] + flags, pass_fds=(3, 4), preexec_fn=pipes,
                                     env=dict(os.environ, TMPDIR=self.temp),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(commands_r)
        os.close(events_w)
        self.next_id = 0
        self.buffer = b""
        self.pending_events = []

    def call(self, method, session=None, seconds=30, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        end = time.time() + seconds
        while time.time() < end:
            for reply in self._messages(end - time.time()):
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        fail("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
                self.pending_events.append(reply)
        fail("Chromium did not answer %s" % method)

    def _messages(self, seconds):
        r, _, _ = select.select([self.events], [], [], max(0.0, seconds))
        if not r:
            return []
        data = os.read(self.events, 1 << 20)
        if not data:
            fail("Chromium ended")
        self.buffer += data
        *whole, self.buffer = self.buffer.split(b"\0")
        return [json.loads(m) for m in whole if m]

    def close(self):
        try:
            os.write(self.commands, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self.commands)
        os.close(self.events)
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.temp, ignore_errors=True)


# Keeps every byte a page's WebSocket receives in window.casinoBytes, for
# the emulator the page is checked against; loaded before the page's own
# scripts.
RECORDER = """
window.casinoBytes = [];
(function () {
  const Native = window.WebSocket;
  function Recording(url, protocols) {
    const ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    ws.addEventListener("message", (event) => {
      if (event.data instanceof ArrayBuffer) {
        for (const b of new Uint8Array(event.data)) window.casinoBytes.push(b);
      }
    });
    return ws;
  }
  Recording.prototype = Native.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Recording[name] = Native[name];
  window.WebSocket = Recording;
})();
"""

# Keys as Chromium's input events: (key, code, key code, text).
KEYS = {
    "\r": ("Enter", "Enter", 13, "\r"),
    "\b": ("Backspace", "Backspace", 8, ""),
    "left": ("ArrowLeft", "ArrowLeft", 37, ""),
    "right": ("ArrowRight", "ArrowRight", 39, ""),
}


class Tab:
    """One page of the browser."""

    def __init__(self, browser, url, size=None, phone=False):
        """The page at url in a window of size (width, height); a phone's
        is a touch screen of three pixels to the CSS pixel."""
        self.browser = browser
        self.target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = browser.call("Target.attachToTarget", targetId=self.target, flatten=True)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Log.enable")
        self.call("Page.addScriptToEvaluateOnNewDocument", source=RECORDER)
        if size is not None:
            self.call("Emulation.setDeviceMetricsOverride", width=size[0], height=size[1],
                      deviceScaleFactor=3 if phone else 1, mobile=phone)
            self.call("Emulation.setTouchEmulationEnabled", enabled=phone, maxTouchPoints=5 if phone else 1)
        self.navigate(url)

    def navigate(self, url):
        self.call("Page.navigate", url=url)

    def call(self, method, **params):
        return self.browser.call(method, session=self.session, **params)

    def evaluate(self, expression, wait=False):
        """The value of expression in the page; with wait, of the promise it gives."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=wait)
        if "exceptionDetails" in result:
            fail("the page could not evaluate %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_until(self, expression, what, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            if self.evaluate(expression):
                return
            time.sleep(0.05)
        fail("the page never got to %s" % what)

    def key(self, name):
        """One key pressed and let go, as a person types it."""
        if name in KEYS:
            key, code, number, text = KEYS[name]
        else:
            code = "Key" + name.upper() if name.isalpha() else "Digit" + name if name.isdigit() else ""
            key, number, text = name, ord(name.upper()), name
        down = {"type": "keyDown", "key": key, "code": code, "windowsVirtualKeyCode": number,
                "nativeVirtualKeyCode": number}
        if text:
            down["text"] = text
            down["unmodifiedText"] = text
        self.call("Input.dispatchKeyEvent", **down)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code, windowsVirtualKeyCode=number,
                  nativeVirtualKeyCode=number)

    def type(self, keys):
        for k in keys:
            self.key(k)

    def centre(self, selector):
        box = self.evaluate("(() => { const e = document.querySelector(%s); if (!e) return null; "
                            "const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                            % json.dumps(selector))
        if box is None:
            fail("the page has no %s" % selector)
        return box

    def tap(self, selector):
        """A finger on the touch screen, put down on selector and lifted."""
        x, y = self.centre(selector)
        self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
        self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    def click(self, selector=None, at=None):
        """The mouse's left button pressed and let go on selector, or at (x, y)."""
        x, y = at if at is not None else self.centre(selector)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def drag(self, start, end):
        """The mouse's left button held from start to end: a selection."""
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=start[0], y=start[1], button="left", clickCount=1)
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=end[0], y=end[1], button="left", buttons=1)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=end[0], y=end[1], button="left", clickCount=1)

    def put_in(self, text):
        """Text a phone's on-screen keyboard puts in with no key event: a
        word it completes, dictation."""
        self.call("Input.insertText", text=text)

    def composed(self, text):
        """Text composed on a phone's keyboard (one that predicts words
        composes each), then committed."""
        self.call("Input.imeSetComposition", text=text, selectionStart=len(text), selectionEnd=len(text))
        self.call("Input.insertText", text=text)

    def ctrl(self, letter, command=None):
        """Ctrl and a letter, as the keyboard gives them; command is the
        editing command the browser's shortcut carries out (copy, paste)."""
        code, number = "Key" + letter.upper(), ord(letter.upper())
        self.call("Input.dispatchKeyEvent", type="rawKeyDown", key="Control", code="ControlLeft",
                  windowsVirtualKeyCode=17, modifiers=2)
        down = {"type": "rawKeyDown", "key": letter, "code": code, "windowsVirtualKeyCode": number, "modifiers": 2}
        if command:
            down["commands"] = [command]
        self.call("Input.dispatchKeyEvent", **down)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=letter, code=code, windowsVirtualKeyCode=number,
                  modifiers=2)
        self.call("Input.dispatchKeyEvent", type="keyUp", key="Control", code="ControlLeft", windowsVirtualKeyCode=17)

    def screenshot(self, path):
        """The page as far as it reaches, without the window's empty rest."""
        size = self.evaluate("(() => { const r = document.body.getBoundingClientRect(), "
                             "t = document.getElementById('terminal').getBoundingClientRect(); "
                             "return [Math.ceil(t.right + t.left), Math.ceil(r.bottom + 12)]; })()")
        clip = {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}
        data = self.call("Page.captureScreenshot", format="png", clip=clip)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def errors(self):
        """What the page has reported as going wrong so far: its script's
        exceptions and errors, and the browser's (a refused style, say)."""
        found = []
        for event in self.browser.pending_events:
            method, params = event.get("method"), event.get("params", {})
            if event.get("sessionId") != self.session:
                continue
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(params["entry"].get("text"))
        return found

    def close(self):
        self.browser.call("Target.closeTarget", targetId=self.target)


# ---- a stand-in for the launcher's web side ------------------------------------

class PageServer:
    """The built page served as the launcher serves it (the same security
    headers), and a WebSocket at /casino that the test drives: it keeps what
    the page typed, sends what the test says and closes with the code the
    test names, so that each way a visit ends can be had at will."""

    def __init__(self, page_dir, font):
        self.files = {"/": ("text/html; charset=utf-8", os.path.join(page_dir, "index.html")), "/font.ttf": ("font/ttf", font)}
        for name, kind in (("page.css", "text/css"), ("page.js", "text/javascript"),
                           ("xterm.css", "text/css"), ("xterm.js", "text/javascript")):
            self.files["/" + name] = (kind + "; charset=utf-8", os.path.join(page_dir, name))
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.casino = None  # the page's WebSocket, once it has opened one
        self.visits = 0
        self.typed = b""
        self.closed_by_page = False
        self.close_answered = False
        self._raw = b""
        # Served from a thread of its own: the browser's requests come while
        # the test waits on the browser.
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            watched = [self.server] + ([self.casino] if self.casino is not None else [])
            try:
                ready, _, _ = select.select(watched, [], [], 0.02)
            except (OSError, ValueError):
                continue  # a socket closed under the select
            with self.lock:
                if self.running:
                    self._serve_ready(ready)

    def _answer(self, conn):
        """One request: a file, or the WebSocket (which becomes self.casino)."""
        head = b""
        conn.settimeout(5)
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if path == WS_PATH and "sec-websocket-key" in fields:
            accept = base64.b64encode(hashlib.sha1(fields["sec-websocket-key"].encode() + GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            conn.setblocking(False)
            if self.casino is not None:
                self.casino.close()
            self.casino, self._raw, self.closed_by_page = conn, b"", False
            self.visits += 1
            return
        if path not in self.files:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            kind, name = self.files[path]
            with open(name, "rb") as f:
                body = f.read()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + kind.encode() + b"\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
                         b"Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
                         b"frame-ancestors 'none'\r\n\r\n" % len(body) + body)
        conn.close()

    def serve(self, seconds):
        """Lets the thread answer for a while."""
        time.sleep(seconds)

    def _serve_ready(self, ready):
        if self.server in ready:
            conn, _ = self.server.accept()
            self._answer(conn)
        if self.casino is not None and self.casino in ready:
            try:
                data = self.casino.recv(65536)
            except BlockingIOError:
                data = None
            except (ConnectionResetError, OSError):
                data = b""
            if data == b"":
                self.closed_by_page = True
                self.casino.close()
                self.casino = None
            elif data:
                self._raw += data
                self._frames()

    def _frames(self):
        while len(self._raw) >= 6:
            n, at = self._raw[1] & 0x7F, 2
            if n == 126:
                n, at = int.from_bytes(self._raw[2:4], "big"), 4
            elif n == 127:
                n, at = int.from_bytes(self._raw[2:10], "big"), 10
            if len(self._raw) < at + 4 + n:
                return
            key, payload = self._raw[at:at + 4], self._raw[at + 4:at + 4 + n]
            opcode = self._raw[0] & 0x0F
            self._raw = self._raw[at + 4 + n:]
            if opcode == 0x2:
                self.typed += bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            elif opcode == 0x8:
                self.close_answered = True

    def wait_for_visit(self, visits, seconds=15):
        end = time.time() + seconds
        while self.visits < visits and time.time() < end:
            time.sleep(0.05)
        if self.visits < visits:
            fail("the page did not open its WebSocket (%d visits, not %d)" % (self.visits, visits))

    def send(self, data):
        with self.lock:
            self.casino.sendall(bytes([0x82, len(data)]) + data if len(data) < 126 else
                                bytes([0x82, 126]) + len(data).to_bytes(2, "big") + data)

    def end_visit(self, code=None, reason=b""):
        """Closes the page's WebSocket: with a close frame of this code and
        reason, or with none (the connection dropped)."""
        if code is not None:
            body = code.to_bytes(2, "big") + reason
            with self.lock:
                self.close_answered = False
                self.casino.sendall(bytes([0x88, len(body)]) + body)
            # The browser's close frame answers it before the connection goes.
            end = time.time() + 2
            while self.casino is not None and time.time() < end and not self.close_answered:
                time.sleep(0.02)
        with self.lock:
            if self.casino is not None:
                self.casino.close()
                self.casino = None

    def take_typed(self):
        with self.lock:
            typed, self.typed = self.typed, b""
        return typed

    def close(self):
        with self.lock:
            self.running = False
            if self.casino is not None:
                self.casino.close()
            self.server.close()
        self.thread.join()
