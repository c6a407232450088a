"""The local screen on a terminal smaller than the door's 80x25: in tmux at
80x24 (the default size of most terminal programs) the status line stays on
the last row after the screen has scrolled, with the cursor's line in view;
a terminal smaller than 80x24 gets one line saying the size it needs, and
the screen comes back when the terminal grows again.

    /usr/bin/python3 small_terminal_test.py DODODE DODODE_TOOL
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import scratch

DODODE, TOOL = sys.argv[1], sys.argv[2]


def fail(message, rows=None):
    print("FAIL: " + message)
    if rows is not None:
        print("\n".join("%2d|%s" % (i + 1, r) for i, r in enumerate(rows)))
    sys.exit(1)


class Tmux:
    """A tmux server of the test's own, one window running the door."""

    def __init__(self, socket):
        self.socket = socket

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def rows(self):
        return self.run("capture-pane", "-p", "-t", "door").split("\n")[:-1]

    def wait_for(self, test, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            rows = self.rows()
            if test(rows):
                return rows
            time.sleep(0.05)
        return None


def main():
    scratch.program("tmux", "tmux")
    work = tempfile.mkdtemp(prefix="dodode-small-")
    game = os.path.join(work, "game")
    subprocess.run([TOOL, "demo", game], check=True, capture_output=True)
    tmux = Tmux(os.path.join(work, "tmux.sock"))
    try:
        tmux.run("new-session", "-d", "-s", "door", "-x", "80", "-y", "24",
                 "exec %s %s LOCAL" % (DODODE, game))

        def status_last(rows):
            return len(rows) == 24 and "Kelmoor Casino" in rows[23]

        rows = tmux.wait_for(lambda r: status_last(r) and any("Your Command" in x for x in r))
        if rows is None:
            fail("the main area with the status line on row 24 never showed", tmux.rows())

        # The report and the main area after it are more than 24 rows: the
        # text area scrolls, the status line must not go with it.
        for _ in range(3):
            tmux.run("send-keys", "-t", "door", "D")
            time.sleep(0.3)
            tmux.run("send-keys", "-t", "door", "Enter")
            time.sleep(0.3)
        rows = tmux.wait_for(lambda r: status_last(r) and "Your Command" in r[22]
                             and not any("Debugging Information" in x for x in r))
        if rows is None:
            fail("after the screen scrolled, row 24 is not the status line, or the prompt is "
                 "not on the row above it", tmux.rows())
        if sum("Kelmoor Casino" in r for r in rows) != 1:
            fail("the status line shows more than once", rows)

        # Too small for the screen: one line saying what is needed.
        tmux.run("resize-window", "-t", "door", "-x", "70", "-y", "20")
        rows = tmux.wait_for(lambda r: any("The local screen needs 80x24; this terminal is 70x20." in x
                                           for x in r))
        if rows is None:
            fail("a 70x20 terminal was not told the size the local screen needs", tmux.rows())
        if sum(1 for r in rows if r.strip()) != 1:
            fail("a terminal too small got more than the one line", rows)

        # Back to 80x24: the whole screen again, status line last.
        tmux.run("resize-window", "-t", "door", "-x", "80", "-y", "24")
        rows = tmux.wait_for(lambda r: status_last(r) and "Your Command" in r[22])
        if rows is None:
            fail("the screen did not come back when the terminal grew", tmux.rows())

        tmux.run("send-keys", "-t", "door", "C-c")
        end = time.time() + 10
        while time.time() < end:
            if subprocess.run(["tmux", "-S", tmux.socket, "has-session", "-t", "door"],
                              capture_output=True).returncode != 0:
                break
            time.sleep(0.05)
        else:
            fail("Ctrl-C did not end the door", tmux.rows())
    finally:
        subprocess.run(["tmux", "-S", tmux.socket, "kill-server"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print("small terminal: ok")


if __name__ == "__main__":
    main()
