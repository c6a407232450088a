"""The sysop's terminal around a local visit: raw while the door runs, the
door's screen drawn on it, Ctrl-C ends the door, and the terminal is handed
back as it was (line mode, echo, line wrap, plain colours).

Runs the real binary in local mode on a pseudo-terminal, read through a
terminal emulator.
"""
import fcntl
import os
import pty
import select
import shutil
import struct
import sys
import tempfile
import termios
import time

import pyte

DODODE = sys.argv[1]


def player_file(records):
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


class Door:
    def __init__(self, args):
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.raw_bytes = bytearray()
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(DODODE, [DODODE] + args, {"PATH": "/usr/bin:/bin", "TERM": "xterm"})
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.pid, self.fd = pid, fd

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
                self.raw_bytes += data
                self.stream.feed(data)

    def wait_for(self, text, seconds=8):
        end = time.time() + seconds
        while time.time() < end:
            if any(text in line for line in self.screen.display):
                return True
            self.pump(0.05)
        return False

    def wait_exit(self, seconds=5):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        return None


def main():
    game = tempfile.mkdtemp(prefix="dodode-mirror-")
    try:
        with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
            f.write(player_file(2))
        door = Door([game, "LOCAL"])
        before = termios.tcgetattr(door.fd)
        assert door.wait_for("Your Command"), "\n".join(door.screen.display)
        door.pump(0.3)

        # Raw while the door runs: no line mode, no echo, Ctrl-C is a key.
        lflag = termios.tcgetattr(door.fd)[3]
        assert not lflag & (termios.ICANON | termios.ECHO | termios.ISIG), hex(lflag)

        # Every cell the door drew carries explicit PC colours.
        defaults = [(x, y) for y in range(25) for x in range(80)
                    if door.screen.buffer[y][x].fg == "default"]
        assert not defaults, defaults[:5]

        # An arrow key is one key, not three characters on the screen.
        door.send = lambda b: os.write(door.fd, b)
        door.send(b"\x1b[A")
        door.pump(0.3)
        assert not any("[A" in line for line in door.screen.display), "\n".join(door.screen.display)

        door.send(b"\x03")
        code = door.wait_exit()
        assert code == 0, code
        tail = bytes(door.raw_bytes[-64:])
        assert b"\x1b[0m\x1b[?7h" in tail, tail
        after = termios.tcgetattr(door.fd)
        assert after[3] & termios.ICANON and after[3] & termios.ECHO, hex(after[3])
        assert after[3] == before[3] and after[0] == before[0], (before, after)
    finally:
        shutil.rmtree(game, ignore_errors=True)
    print("terminal mirror: ok")


if __name__ == "__main__":
    main()
