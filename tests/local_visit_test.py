"""A local visit on the sysop's own terminal, seen through a terminal emulator.

Runs the real binary in local mode on a pseudo-terminal and checks what the
sysop sees: the main area, the status line on row 25 in black on light grey
that scrolling text never overwrites, the bank, the credits, the report on
capital D (and nothing on a small d), and the way out with code 0.
"""

import os
import shutil
import sys
import tempfile

from pty_door import PtyDoor, player_file

DODODE = sys.argv[1]


def main():
    game = tempfile.mkdtemp(prefix="dodode-local-")
    try:
        with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
            f.write(player_file(3))
        door = PtyDoor(DODODE, [game, "LOCAL"])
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
        door.send(b"\r")
        assert door.wait_for("Kelmoor - Bank"), "\n".join(door.screen.display)
        door.send(b"Q")
        assert door.wait_for("Main Area")

        door.send(b"2\r")
        assert door.wait_for("Press Any Key to Continue")
        door.send(b" ")
        door.pump(0.3)
        door.send(b"d")
        door.pump(0.3)
        assert not any("Debugging Information" in l for l in door.screen.display)
        door.send(b"D")
        assert door.wait_for("DODODE 1.6 to 1.7 requires KELM 3.20a")
        assert any("LOCAL MODE (PORT=0 or BAUD=0)" in l for l in door.screen.display)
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
