"""A local visit on the sysop's own terminal, seen through a terminal emulator.

Runs the real binary in local mode on a pseudo-terminal and checks what the
sysop sees: the main area, the status line on row 25 in black on light grey,
and that the scrolling text never overwrites the status line.
"""
import os
import pty
import select
import shutil
import struct
import sys
import tempfile
import time

import fcntl
import pyte
import termios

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
                self.stream.feed(data)

    def wait_for(self, text, seconds=5):
        end = time.time() + seconds
        while time.time() < end:
            if any(text in line for line in self.screen.display):
                return True
            self.pump(0.05)
        return False

    def send(self, keys):
        os.write(self.fd, keys)

    def wait_exit(self, seconds=5):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        return None


def main():
    game = tempfile.mkdtemp(prefix="dodode-local-")
    try:
        with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
            f.write(player_file(3))
        door = Door([game, "LOCAL"])
        assert door.wait_for("Your Command"), "\n".join(door.screen.display)
        assert door.wait_for("Main Area")
        status = door.screen.display[24]
        assert "Kelmoor Casino" in status and "NOT YET DETERMINED" in status, status
        cell = door.screen.buffer[24][40]
        assert cell.fg == "black" and cell.bg == "white", (cell.fg, cell.bg)
        assert any("Greetings, Player1!" in line for line in door.screen.display)

        # Redraw the main area many times: rows 1 to 24 scroll, row 25 stays.
        for _ in range(6):
            door.send(b"\r")
            door.pump(0.2)
        assert door.wait_for("Your Command")
        assert "Kelmoor Casino" in door.screen.display[24], door.screen.display[24]

        door.send(b"3")
        assert door.wait_for("Go to a Slot Machine")
        door.send(b"6")
        assert door.wait_for("Visit the bank")
        prompt = [l for l in door.screen.display if "Your Command" in l][-1]
        assert "Slot Machine" not in prompt, prompt
        door.send(b"q")
        assert door.wait_for("Find Your Way Out")
        door.send(b"\r")
        code = door.wait_exit()
        assert code == 0, code
    finally:
        shutil.rmtree(game, ignore_errors=True)
    print("local visit: ok")


if __name__ == "__main__":
    main()
