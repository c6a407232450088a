"""The casino's web page in a real browser, end to end.

Starts the launcher with its web side over a demo game directory and opens
the page in headless Chromium, typing with the browser's own key events:
logs in, deposits at the bank with a Backspace and an arrow key in the
amount, pulls the slot machine until a house stands on a reel, and leaves
the slots. At each screen the page's terminal (text, colour of each cell,
cursor) must equal a terminal emulator fed the same bytes the page
received, decoded as the page decodes them (code page 437, 7Fh the house),
with bold drawn as the bright colour. Everything the page loaded must have
come from the launcher. Then the tab is closed, and the door must end as
for a lost carrier: how=hangup in the casino's book.

A screenshot of the page is written to the build directory, and to
docs/web-page.png when DODODE_UPDATE_PICTURES=1. Skips when Chromium is
not installed (Debian package chromium; DODODE_CHROMIUM names another).

    /usr/bin/python3 web_page_test.py DODODE DODODE_TOOL
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as w  # noqa: E402
import scratch  # noqa: E402
from slot_animation_test import HOUSE, Terminal, reels_shown  # noqa: E402

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])
BUILD_DIR = os.path.dirname(DODODE)
PICTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "web-page.png")
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
MOST_PULLS = 40  # a pull shows a house on some reel about one time in three

# pyte's colour names, as the PC's colour numbers.
COLOURS = {"black": 0, "red": 1, "green": 2, "brown": 3, "blue": 4, "magenta": 5, "cyan": 6, "white": 7}

# The page's terminal, cell by cell: (character, attributes) per row, the
# cursor, and whether bytes are still waiting to be drawn.
SCREEN = """(() => {
  const core = term._core, buffer = core.buffer, rows = [];
  for (let y = 0; y < core.rows; y++) {
    const line = buffer.lines.get(buffer.ydisp + y), cells = [];
    for (let x = 0; x < core.cols; x++) {
      const cell = line.get(x);
      cells.push([cell[1] || " ", cell[0]]);
    }
    rows.push(cells);
  }
  return {rows: rows, x: buffer.x, y: buffer.y, received: window.casinoBytes.length,
          drawing: core.writeBuffer.length > 0 || core._writeInProgress === true};
})()"""


# The PC's sixteen colours, as the page must draw them.
PC_COLOURS = ["#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
              "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff"]

# How often each colour is drawn in one cell of the page's text layer
# (transparent pixels left out).
DRAWN = """((x, y) => {
  const d = term._core.renderer.dimensions;
  const canvas = document.querySelector(".xterm-text-layer");
  const w = Math.round(d.scaledCellWidth), h = Math.round(d.scaledCellHeight);
  const pixels = canvas.getContext("2d").getImageData(x * w, y * h, w, h).data, counts = {};
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] < 255) continue;
    const colour = "#" + [0, 1, 2].map((k) => pixels[i + k].toString(16).padStart(2, "0")).join("");
    counts[colour] = (counts[colour] || 0) + 1;
  }
  return counts;
})(%d, %d)"""


def check_drawn_colours(tab, cells, what):
    """One cell of each colour the screen holds is drawn in that colour of
    the PC's palette: bold as the bright colour, not the same colour bolder."""
    samples = {}
    for y, row in enumerate(cells):
        for x, (char, fg, bg) in enumerate(row):
            if char not in " _-=." and bg == 0 and fg not in samples:
                samples[fg] = (x, y, char)
    if 10 not in samples or 2 not in samples:
        w.fail("%s: no green and bright green text to look at: %r" % (what, samples))
    for fg, (x, y, char) in sorted(samples.items()):
        counts = tab.evaluate(DRAWN % (x, y)) or {}
        counts.pop(PC_COLOURS[0], None)  # the cell's background
        drawn = max(counts, key=counts.get) if counts else None
        if drawn != PC_COLOURS[fg]:
            w.fail("%s: %r at row %d, column %d is drawn in %s, not %s (%r)"
                   % (what, char, y, x, drawn, PC_COLOURS[fg], counts))
    return sorted(samples)


def shown_colour(number, bold, default):
    """The colour a cell is drawn in: bold brightens the eight colours."""
    number = default if number is None else number
    return number + 8 if bold and number < 8 else number


def page_cells(screen):
    """(character, foreground, background) of every cell of the page."""
    cells = []
    for row in screen["rows"]:
        out = []
        for char, attr in row:
            flags, fg, bg = attr >> 18, (attr >> 9) & 0x1FF, attr & 0x1FF
            fg = shown_colour(None if fg >= 256 else fg, flags & 1, 7)
            bg = None if bg >= 256 else bg
            bg = 0 if bg is None else bg
            if flags & 8:  # inverse
                fg, bg = bg, fg
            out.append((char, fg, bg))
        cells.append(out)
    return cells


def emulator_cells(terminal):
    cells = []
    for y in range(25):
        line = terminal.screen.buffer[y]
        out = []
        for x in range(80):
            c = line[x]
            fg = shown_colour(COLOURS.get(c.fg), c.bold, 7)
            bg = COLOURS.get(c.bg, 0)
            if c.reverse:
                fg, bg = bg, fg
            out.append((c.data or " ", fg, bg))
        cells.append(out)
    return cells


class Visit:
    """The page in a tab, and the emulator it is checked against."""

    def __init__(self, tab):
        self.tab = tab
        self.terminal = Terminal(draws_house=True)
        self.fed = 0
        self.screens = 0

    def bytes_received(self):
        return bytes(self.tab.evaluate("window.casinoBytes.slice(%d)" % self.fed) or [])

    def quiet_screen(self, seconds=30):
        """The page's terminal once nothing has come for 0.3 s and all is drawn."""
        end = time.time() + seconds
        last, since = -1, time.time()
        while time.time() < end:
            screen = self.tab.evaluate(SCREEN)
            if screen["received"] != last or screen["drawing"]:
                last, since = screen["received"], time.time()
            elif time.time() - since >= 0.3:
                return screen
            time.sleep(0.05)
        w.fail("the page never came to rest")

    def check(self, what, wants=()):
        """The page against the emulator, fed what the page received."""
        screen = self.quiet_screen()
        data = self.bytes_received()
        self.fed += len(data)
        self.terminal.feed(data)
        self.screens += 1
        page, emulator = page_cells(screen), emulator_cells(self.terminal)
        text = "\n".join("".join(c[0] for c in row) for row in page)
        differences = [(y, x, page[y][x], emulator[y][x]) for y in range(25) for x in range(80)
                       if page[y][x] != emulator[y][x]]
        if differences:
            w.fail("%s: %d cells differ from the emulator, the first (row, column, page, emulator) %r\n%s"
                   % (what, len(differences), differences[:5], text))
        cursor = (self.terminal.screen.cursor.y, self.terminal.screen.cursor.x)
        if (screen["y"], screen["x"]) != cursor:
            w.fail("%s: the page's cursor is at %r, the emulator's at %r" % (what, (screen["y"], screen["x"]), cursor))
        for want in wants:
            if want not in text:
                w.fail("%s: the page does not show %r:\n%s" % (what, want, text))
        self.cells = page
        return text

    def wait_for_new(self, wants, what, seconds=30):
        """Until the bytes not yet fed hold each of wants, colours left out:
        a screen that merely stands still is not yet the one asked for."""
        end = time.time() + seconds
        while time.time() < end:
            text = ANSI.sub(b"", self.bytes_received()).decode("cp437")
            if all(want in text for want in wants):
                return
            time.sleep(0.05)
        w.fail("%s: the page never received %r" % (what, wants))

    def keys(self, keys, what, *wants):
        self.tab.type(keys)
        self.wait_for_new(wants, what)
        return self.check(what, wants)


def gold(game, number):
    with open(os.path.join(game, "PLAYER.DAT"), "rb") as f:
        f.seek((number - 1) * 236 + 109)
        return struct.unpack("<ii", f.read(8))


def play(tab, game):
    visit = Visit(tab)
    tab.wait_until("typeof term !== \"undefined\" && term !== null && socket !== null && socket.readyState === WebSocket.OPEN", "its WebSocket")
    visit.wait_for_new(["Play which character"], "the login prompt")
    visit.check("the login prompt", ["Kelmoor Casino - node 1", "Play which character"])
    visit.keys("2\r", "the main area", "Greetings, Brynn Ashvale!", "Your Command")
    colours = check_drawn_colours(tab, visit.cells, "the main area")
    visit.keys("6\r", "the bank", "Your Command")
    visit.keys("D", "the deposit's prompt", "Deposit how much")
    # The default amount erased, a digit too many taken back, an arrow key
    # that the amount ignores.
    visit.keys(["\b", "5", "0", "0", "7", "\b", "left"], "the amount typed", "500")
    visit.keys("\r", "the deposit", "500 Gold Pieces deposited into the bank.")
    if gold(game, 2) != (700, 800):
        w.fail("Brynn Ashvale's gold is %r, not (700, 800)" % (gold(game, 2),))
    visit.keys("Q", "the main area again", "Main Area", "Your Command")
    visit.keys("3\r", "the slot machines", "Slot Machines", "Your Command")
    for pull in range(1, MOST_PULLS + 1):
        visit.keys("I\r", "a gold piece inserted", "slip them into the slot")
        visit.keys("P\r", "pull %d" % pull, "Your Command")
        if HOUSE in reels_shown(visit.terminal):
            break
    else:
        w.fail("no house stood on a reel in %d pulls" % MOST_PULLS)
    print("a house stood on a reel at pull %d; %d screens equal to the emulator's; colours %s drawn as the PC's"
          % (pull, visit.screens, colours))
    return visit


def main():
    chromium = w.find_chromium()
    if not chromium:
        scratch.skip("Chromium is not installed (Debian package chromium, or DODODE_CHROMIUM=PATH); "
                     "the web page was not tried")
    work = tempfile.mkdtemp(prefix="dodode-web-page-")
    game = os.path.join(work, "game")
    launcher = browser = None
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        launcher, _, web_port = w.start_launcher(DODODE, game)
        browser = w.Browser(chromium)
        tab = w.Tab(browser, "http://127.0.0.1:%d/" % web_port)
        play(tab, game)
        if tab.errors():
            w.fail("the page reported errors: %r" % tab.errors())
        # Everything the page loaded came from the launcher: it works offline.
        origin = "http://127.0.0.1:%d/" % web_port
        loaded = tab.evaluate("performance.getEntriesByType('resource').map(e => e.name)")
        if not loaded or any(not url.startswith(origin) for url in loaded):
            w.fail("the page loaded something from elsewhere than %s: %r" % (origin, loaded))
        shot = os.path.join(BUILD_DIR, "web-page.png")
        tab.screenshot(shot)
        if os.environ.get("DODODE_UPDATE_PICTURES") == "1":
            shutil.copyfile(shot, PICTURE)
        # Closing the tab hangs up: the door ends as on a lost carrier.
        tab.close()
        end = time.time() + 15
        while time.time() < end and not w.book_ends(game):
            time.sleep(0.05)
        ends = w.book_ends(game)
        if [how for _, how in ends] != ["hangup"]:
            w.fail("the book's visit ends are %r, not one hangup" % ends)
    finally:
        if browser is not None:
            browser.close()
        if launcher is not None:
            launcher.kill()
            launcher.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("web page: ok")


if __name__ == "__main__":
    main()
