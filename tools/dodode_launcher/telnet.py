"""A telnet caller at the login prompt: the options we offer and the
commands taken out of what the caller sends."""
from .common import Gone, send
from .gamefiles import printable
from .login import start_door


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
OPT_BINARY, OPT_ECHO, OPT_SGA = 0, 1, 3
# We echo, the caller sends characters at once, and bytes are 8 bits wide
# (code page 437 box characters), in both directions.
WE_WILL = (OPT_BINARY, OPT_ECHO, OPT_SGA)
WE_DO = (OPT_BINARY, OPT_SGA)
GREETING = bytes([IAC, WILL, OPT_ECHO, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA,
                  IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY])


class TelnetLink:
    """A telnet caller's connection: takes telnet commands out of what the
    caller sends and answers only requests for options we do not offer,
    each with a refusal. The door gets the socket itself."""

    def __init__(self, conn, utf8):
        self.conn = conn
        self.utf8 = utf8
        self.state = "data"
        self.verb = 0
        self.refused = set()

    def start(self):
        send(self.conn, GREETING)

    def receive(self):
        """(bytes that came, the caller's data in them)."""
        raw = self.conn.recv(512)
        if not raw:
            raise Gone("hung up")
        return len(raw), self.feed(raw)

    def send(self, data):
        send(self.conn, data)

    def name(self, name):
        return shown(name, self.utf8)

    def close(self, code=None):
        pass  # the socket closes as the process ends

    def lose(self):
        pass

    def refuse(self, words):
        try:
            send(self.conn, b"\r\n " + words.encode() + b"\r\n")
        except OSError:
            pass

    def hand_over(self, options, node):
        start_door(self.conn, options, node)
        return 1  # not reached unless the exec failed

    def feed(self, raw):
        data = bytearray()
        for b in raw:
            if self.state == "data":
                if b == IAC:
                    self.state = "command"
                else:
                    data.append(b)
            elif self.state == "command":
                if b == IAC:
                    data.append(b)
                    self.state = "data"
                elif WILL <= b <= DONT:
                    self.verb, self.state = b, "option"
                elif b == SB:
                    self.state = "sub"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.answer(self.verb, b)
                self.state = "data"
            elif self.state == "sub":
                if b == IAC:
                    self.state = "sub_iac"
            elif self.state == "sub_iac":
                self.state = "data" if b == SE else "sub"
        return bytes(data)

    def answer(self, verb, option):
        reply = None
        if verb == DO and option not in WE_WILL:
            reply = WONT
        elif verb == WILL and option not in WE_DO:
            reply = DONT
        if reply is not None and (reply, option) not in self.refused:
            self.refused.add((reply, option))  # once each: no negotiation loops
            send(self.conn, bytes([IAC, reply, option]))


def shown(name, utf8):
    """A character's name as the caller's terminal should get it: code page
    437 (or UTF-8), without control bytes that could move its cursor."""
    clean = printable(name)
    if utf8:
        return clean.decode("cp437").encode("utf-8")
    return clean.replace(bytes([IAC]), bytes([IAC, IAC]))
