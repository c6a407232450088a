"""Shared pieces of the script tests: game files, and the real binary on a
pseudo-terminal read through a terminal emulator.
"""
import fcntl
import os
import pty
import select
import signal
import struct
import termios
import time

import scratch
pyte = scratch.module("pyte", "python3-pyte")


def player_file(records):
    """A PLAYER.DAT of records characters: "Player<i>", 1000*i on hand,
    500*i in the bank, every other byte a recognisable non-zero pattern."""
    data = bytearray()
    for r in range(records):
        rec = bytearray(((i * 7 + r) & 0xFF) | 1 for i in range(236))
        name = ("Player%d" % (r + 1)).encode()
        rec[0] = len(name)
        rec[1:1 + len(name)] = name
        rec[109:113] = struct.pack("<i", 1000 * (r + 1))
        rec[113:117] = struct.pack("<i", 500 * (r + 1))
        data += rec
    return bytes(data)


def write_drop_file(game, node, record_index, name, com_port=1, baud=38400):
    """INFO.<node> for a caller on record_index (from 0)."""
    lines = [str(record_index), "3", "NO", "", "", name, "", "", str(com_port), str(baud), ""]
    with open(os.path.join(game, "INFO." + node), "wb") as f:
        f.write("".join(l + "\r\n" for l in lines).encode())


def wait_child(pid, pump, seconds):
    """The child's exit code once it ends, pumping its output meanwhile;
    None (and the child killed) when it is still running after seconds."""
    end = time.time() + seconds
    while time.time() < end:
        pump(0.05)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
    kill_child(pid)
    return None


def kill_child(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


START_QUIET_WAIT = 0.3  # seconds after the door's first output


class PtyDoor:
    """dodode started with args on an 80x25 pseudo-terminal."""

    def __init__(self, program, args):
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.raw_bytes = bytearray()
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(program, [program] + args, {"PATH": "/usr/bin:/bin", "TERM": "xterm"})
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.pid, self.fd = pid, fd
        self.first_output = None  # when the door's first bytes were read

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return
                if not data:
                    return
                if self.first_output is None:
                    self.first_output = time.time()
                self.raw_bytes += data
                self.stream.feed(data)

    def wait_for(self, text, seconds=8):
        end = time.time() + seconds
        while time.time() < end:
            if any(text in line for line in self.screen.display):
                return True
            self.pump(0.05)
        return False

    def send(self, keys):
        # A remote door drops what its caller sends in the first quarter
        # second after the link opens (a host's late Enter): wait that out,
        # counted from the door's first output, with room to spare.
        end = time.time() + 10
        while self.first_output is None and time.time() < end:
            self.pump(0.02)
        if self.first_output is not None:
            left = self.first_output + START_QUIET_WAIT - time.time()
            if left > 0:
                self.pump(left)
        os.write(self.fd, keys)

    def wait_exit(self, seconds=5):
        return wait_child(self.pid, self.pump, seconds)
