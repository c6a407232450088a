"""The sysop's terminal around a local visit: raw while the door runs, the
door's screen drawn on it, Ctrl-C ends the door, and the terminal is handed
back as it was (line mode, echo, line wrap, plain colours).

Runs the real binary in local mode on a pseudo-terminal, read through a
terminal emulator.
"""

import os
import shutil
import sys
import tempfile
import termios

from pty_door import PtyDoor, player_file

DODODE = sys.argv[1]


def main():
    game = tempfile.mkdtemp(prefix="dodode-mirror-")
    try:
        with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
            f.write(player_file(2))
        # What the terminal was when the door started: a new pseudo-terminal's
        # settings. Reading the door's own would race with the door making
        # it raw (on a busy machine the door is often first).
        master, slave = os.openpty()
        before = termios.tcgetattr(master)
        os.close(master)
        os.close(slave)
        door = PtyDoor(DODODE, [game, "LOCAL"])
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
