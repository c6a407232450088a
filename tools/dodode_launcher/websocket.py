"""A browser caller's WebSocket: the frames, the close codes, and the door
handed a socket pair that this process relays."""
import base64
import hashlib
import os
import signal
import socket

from .common import Gone, log, send
from .gamefiles import printable
from .login import start_door
from .relay import Relay, TO_DOOR_BYTES


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_FRAME_BYTES = 4096     # keys come a few bytes a frame; nothing needs more
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
CLOSE_UNSUPPORTED, CLOSE_BAD_DATA, CLOSE_TOO_BIG = 1003, 1007, 1009
# How a visit ended, as the page tells its caller (the code of the close
# frame the launcher sends before it closes the WebSocket):
#   1000  the caller left the casino (the door ended normally, or Q at the prompt)
#   4001  refused: the close reason holds the refusal's own words (the
#         door's or the launcher's line, at most 123 bytes of UTF-8)
#   1001  the launcher is stopping
#   anything else, or no close frame: the connection was lost
CLOSE_LEFT, CLOSE_STOPPING, CLOSE_REFUSED = 1000, 1001, 4001
CLOSE_PROTOCOL, CLOSE_LOST = 1002, 1011
MAX_CLOSE_REASON = 123


def ws_frame(opcode, payload):
    """A server's frame: final, unmasked."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def close_code_allowed(code):
    """A code a peer may send in a close frame: the defined ones (not those
    only for reporting, 1005, 1006 and 1015) and the ranges for libraries
    and applications."""
    return code in (1000, 1001, 1002, 1003) or 1007 <= code <= 1014 or 3000 <= code <= 4999


def close_body(code, reason=""):
    """A close frame's body: the code, then the reason cut to what fits,
    never inside a character."""
    words = reason.encode("utf-8")[:MAX_CLOSE_REASON]
    return code.to_bytes(2, "big") + words.decode("utf-8", "ignore").encode("utf-8")


class FrameReader:
    """The frames a browser sends, taken out of the bytes as they come.
    Refuses (ProtocolFault) what the protocol or the size forbids, as soon
    as a header shows it."""

    def __init__(self):
        self.buffer = bytearray()
        self.in_message = False

    def feed(self, raw):
        """[(opcode, payload)] of the frames raw completes; data frames come
        as OP_BINARY whatever their place in a message."""
        self.buffer += raw
        frames = []
        while True:
            length = self.frame_length()
            if length is None or length > len(self.buffer):
                return frames
            frame = bytes(self.buffer[:length])
            del self.buffer[:length]
            frames.append(self.take(frame))

    def frame_length(self):
        b = self.buffer
        if len(b) < 2:
            return None
        if b[0] & 0x70:
            raise ProtocolFault(CLOSE_PROTOCOL, "reserved bits set")
        if not b[1] & 0x80:
            raise ProtocolFault(CLOSE_PROTOCOL, "an unmasked frame")
        n, at = b[1] & 0x7F, 2
        if n == 126:
            if len(b) < 4:
                return None
            n, at = int.from_bytes(b[2:4], "big"), 4
        elif n == 127:
            if len(b) < 10:
                return None
            n, at = int.from_bytes(b[2:10], "big"), 10
        if b[0] & 0x08 and (n > 125 or not b[0] & 0x80):
            raise ProtocolFault(CLOSE_PROTOCOL, "a broken control frame")
        if n > MAX_FRAME_BYTES:
            raise ProtocolFault(CLOSE_TOO_BIG, "a frame of %d bytes" % n)
        return at + 4 + n

    def take(self, frame):
        final, opcode = frame[0] & 0x80, frame[0] & 0x0F
        n = frame[1] & 0x7F
        at = 2 if n < 126 else 4 if n == 126 else 10
        mask = frame[at:at + 4]
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(frame[at + 4:]))
        if opcode == OP_CLOSE:
            check_close(payload)
            return opcode, payload
        if opcode in (OP_PING, OP_PONG):
            return opcode, payload
        if opcode > OP_CLOSE:
            raise ProtocolFault(CLOSE_PROTOCOL, "an unknown control frame")
        if opcode == OP_TEXT:
            raise ProtocolFault(CLOSE_UNSUPPORTED, "a text frame")
        if opcode not in (OP_BINARY, OP_CONTINUATION) or (opcode == OP_CONTINUATION) != self.in_message:
            raise ProtocolFault(CLOSE_PROTOCOL, "a frame out of order")
        self.in_message = not final
        return OP_BINARY, payload


def check_close(payload):
    """A close frame's body is empty, or a code a peer may send and a reason
    in UTF-8."""
    if not payload:
        return
    if len(payload) == 1:
        raise ProtocolFault(CLOSE_PROTOCOL, "a close frame of one byte")
    code = int.from_bytes(payload[:2], "big")
    if not close_code_allowed(code):
        raise ProtocolFault(CLOSE_PROTOCOL, "close code %d" % code)
    try:
        payload[2:].decode("utf-8")
    except UnicodeDecodeError:
        raise ProtocolFault(CLOSE_BAD_DATA, "a close reason that is not UTF-8") from None


class ProtocolFault(Exception):
    def __init__(self, code, what):
        super().__init__(what)
        self.code = code


class WebLink:
    """A browser caller's WebSocket: the caller's keys come in binary
    frames, the casino's bytes go out in binary frames. Pings are answered,
    a close is answered and ends the visit, and a frame that breaks the
    protocol, is text or is larger than keys need closes the connection."""

    def __init__(self, conn, key):
        self.conn = conn
        self.key = key
        self.reader = FrameReader()
        self.closed = False
        self.outbox = None  # frames waiting for the browser, while relaying

    def start(self):
        accept = base64.b64encode(hashlib.sha1(self.key.encode() + WS_GUID).digest())
        send(self.conn, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def receive(self):
        """(bytes that came, the caller's data in them): one read, and
        every frame it completes."""
        raw = self.conn.recv(MAX_FRAME_BYTES + 14)
        if not raw:
            self.closed = True
            raise Gone("hung up")
        try:
            frames = self.reader.feed(raw)
        except ProtocolFault as e:
            self.close(e.code)
            raise Gone("WebSocket closed: %s" % e) from None
        data = bytearray()
        for opcode, payload in frames:
            if opcode == OP_PING:
                self.put(ws_frame(OP_PONG, payload))
            elif opcode == OP_CLOSE:
                # The caller closes: the same code back (none for none).
                self.flush()
                self.closed = True
                try:
                    send(self.conn, ws_frame(OP_CLOSE, payload[:2]))
                except OSError:
                    pass
                raise Gone("hung up")
            elif opcode == OP_BINARY:
                data += payload
        return len(raw), bytes(data)

    def put(self, frame):
        if self.outbox is None:
            send(self.conn, frame)
        else:
            self.outbox += frame

    def flush(self):
        """What waits for the browser, given a few seconds to leave."""
        if self.outbox:
            try:
                self.conn.settimeout(5)
                send(self.conn, bytes(self.outbox))
            except OSError:
                pass
            self.outbox.clear()

    def send(self, data):
        self.put(ws_frame(OP_BINARY, data))

    def name(self, name):
        return printable(name)  # the page reads code page 437

    def close(self, code=CLOSE_LEFT, reason=""):
        if not self.closed:
            self.closed = True
            self.flush()
            try:
                self.conn.settimeout(2)
                send(self.conn, ws_frame(OP_CLOSE, close_body(code, reason)))
            except OSError:
                pass

    def lose(self):
        self.close(CLOSE_LOST)

    def refuse(self, words):
        """The words on the screen, and as the close's reason for the page."""
        try:
            self.send(b"\r\n " + words.encode("cp437", "replace") + b"\r\n")
        except OSError:
            pass
        self.close(CLOSE_REFUSED, words)

    def hand_over(self, options, node):
        """The door on one end of a socket pair, this process relaying
        between the other end and the WebSocket until either side ends;
        the caller's leaving is the door's hang-up. The door's standard
        error comes through here on its way to the launcher's, so a refusal
        it writes there is the reason the page shows."""
        ours, theirs = socket.socketpair()
        # Keys the door has not read yet wait in the relay's bounded queue,
        # not by the hundred kilobytes in the socket.
        ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, TO_DOOR_BYTES)
        errors_r, errors_w = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:
            ours.close()
            os.close(errors_r)
            os.dup2(errors_w, 2)
            start_door(theirs, options, node, telnet=False)
            os._exit(1)
        theirs.close()
        os.close(errors_w)
        relay = Relay(self, ours, errors_r)

        def stopping(*_):
            raise Gone("the launcher stops")
        signal.signal(signal.SIGHUP, stopping)  # the launcher hangs up every caller
        code, reason = CLOSE_LOST, ""
        try:
            relay.run()
            code = None  # the door ended: its exit tells how
        except (Gone, OSError) as e:
            if str(e) != "hung up":
                log("node %d: %s" % (node, e))
            if str(e) == "the launcher stops":
                code = CLOSE_STOPPING
        finally:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            ours.close()  # the door sees its caller hang up
        while True:
            try:
                status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
                break
            except InterruptedError:
                continue
        relay.drain_errors()
        os.close(errors_r)
        if code is None:
            code = CLOSE_LOST if status != 0 else CLOSE_REFUSED if relay.refusal else CLOSE_LEFT
            reason = relay.refusal if code == CLOSE_REFUSED else ""
        self.close(code, reason)
        return status
