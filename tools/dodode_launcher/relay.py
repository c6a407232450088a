"""The relay between a WebSocket caller and its door, both ways at once."""
import os
import select
import time

from .common import Gone


TO_DOOR_BYTES = 1024       # keys waiting for the door; more typed meanwhile are dropped
TO_CALLER_BYTES = 65536    # frames waiting for the browser; the door waits beyond that
STALLED_SECONDS = 60       # a browser that takes nothing for this long is gone


class Relay:
    """Between a WebSocket caller and its door, in both directions at once:
    the door's output is read while keys wait to be written, and each way
    has a bounded queue. Keys typed while the door's queue is full are
    dropped (only the flooding caller loses them); the door's output waits
    in the door while the browser's queue is full."""

    def __init__(self, link, door, errors):
        self.link = link
        self.door = door
        self.errors = errors
        self.error_text = bytearray()
        self.refusal = ""

    def run(self):
        link, door = self.link, self.door
        link.conn.setblocking(False)
        door.setblocking(False)
        link.outbox = bytearray()
        to_door = bytearray()
        moved = time.monotonic()  # when the browser last took something
        errors_open = True
        while True:
            readers = [link.conn]
            if len(link.outbox) < TO_CALLER_BYTES:
                readers.append(door)
            if errors_open:
                readers.append(self.errors)
            writers = ([link.conn] if link.outbox else []) + ([door] if to_door else [])
            ready_r, ready_w, _ = select.select(readers, writers, [], 1)
            if link.outbox and time.monotonic() - moved > STALLED_SECONDS:
                raise Gone("the browser took nothing for %d seconds" % STALLED_SECONDS)
            if self.errors in ready_r:
                errors_open = self.read_errors()
            if door in ready_r:
                try:
                    output = door.recv(65536)
                except BlockingIOError:
                    output = None
                if output == b"":
                    link.conn.setblocking(True)
                    return  # the door ended
                if output:
                    link.send(output)
            if link.conn in ready_r:
                try:
                    _, keys = link.receive()
                except BlockingIOError:
                    keys = b""
                to_door += keys[:max(0, TO_DOOR_BYTES - len(to_door))]
            if door in ready_w and to_door:
                try:
                    del to_door[:door.send(to_door)]
                except BlockingIOError:
                    pass
            if link.conn in ready_w and link.outbox:
                try:
                    sent = link.conn.send(link.outbox)
                    del link.outbox[:sent]
                    moved = time.monotonic()
                except BlockingIOError:
                    pass

    def read_errors(self):
        """The door's standard error, line by line to the launcher's; the
        last line the door gave as its own is kept as a refusal's words."""
        try:
            data = os.read(self.errors, 4096)
        except BlockingIOError:
            return True
        self.error_text += data
        while b"\n" in self.error_text or (not data and self.error_text):
            line, _, rest = bytes(self.error_text).partition(b"\n")
            self.error_text = bytearray(rest)
            os.write(2, line + b"\n")
            if line.startswith(b"dodode: "):
                self.refusal = line[len(b"dodode: "):].decode("utf-8", "replace").strip()
        return bool(data)

    def drain_errors(self):
        os.set_blocking(self.errors, True)
        while self.read_errors():
            pass
