"""The casino's web page in a real browser, end to end.

Against the launcher with its web side over a demo game directory, in
headless Chromium with the browser's own input events:
- at 1280x800 with the keyboard: logs in, deposits at the bank with a
  Backspace and an arrow key in the amount, pulls the slot machine until a
  house stands on a reel. At each screen the page's terminal (text, colour
  of each cell, cursor) must equal a terminal emulator fed the same bytes
  the page received, decoded as the page decodes them (code page 437, 7Fh
  the house), with bold drawn as the bright colour. Everything the page
  loaded must have come from the launcher. Closing the tab must end the
  door as for a lost carrier: how=hangup in the casino's book.
- on a phone's touch screen (390x844) with the page's key row and the
  on-screen keyboard: logs in, deposits, leaves the casino; the status line
  says so and its Reconnect button brings the login back.
- on a line of 1 Mbit/s each way and 300 ms each way (DevTools throttling),
  a new browser: the time until the login prompt is shown, printed.
Against a stand-in for the launcher that closes the WebSocket at will: each
way a visit can end and its status text and Reconnect; copy with Ctrl+C and
paste with Ctrl+V; the notice while the keyboard is elsewhere; the terminal
fitting windows of 390x844, 1280x800 and 1600x900.

A screenshot of the page is written to the build directory, and to
docs/web-page.png when DODODE_UPDATE_PICTURES=1. Exits 77 (skipped) when
Chromium is not installed (Debian package chromium; DODODE_CHROMIUM names
another) or the build made no page (it needs esbuild and node-xterm).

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
PAGE_DIR = os.path.join(BUILD_DIR, "web")
FONT = "/usr/share/fonts/pc/Px_IBM_VGA9.ttf"
PICTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "web-page.png")
SKIPPED = 77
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
        # The palette's colours only: where the font is drawn larger than
        # its own pixels, its edges are blended with the background.
        counts = {c: n for c, n in counts.items() if c in PC_COLOURS[1:]}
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
        w.fail("%s: the page never received %r; since the last screen: %r" % (what, wants, text[-300:]))

    def keys(self, keys, what, *wants):
        return self.press(lambda: self.tab.type(keys), what, *wants)

    def press(self, action, what, *wants):
        """action's input, then the screen it brings, checked."""
        action()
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


PLAYING = "5 at the Main Area (Find your way out) leaves the casino; closing this page hangs up."
READY = "typeof socket !== 'undefined' && socket !== null && socket.readyState === WebSocket.OPEN"
# A row of the page's terminal as text.
ROW = "term._core.buffer.translateBufferLineToString(term._core.buffer.ydisp + %s, true)"
STATUS = "[document.getElementById('status-text').textContent, document.getElementById('status').className, " \
         "document.getElementById('reconnect').hidden]"


def status_of(tab):
    text, kind, hidden = tab.evaluate(STATUS)
    return text, kind, not hidden


def wait_for_status(tab, want, what, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if status_of(tab) == want:
            return
        time.sleep(0.05)
    w.fail("%s: the status line is %r, not %r" % (what, status_of(tab), want))


def on_keys(tab, *names):
    """Taps on the key row's buttons, as a finger does."""
    def tap():
        for name in names:
            tab.tap('#keys button[data-key="%s"]' % name)
    return tap


def phone_visit(browser, launcher_url, game):
    """The whole visit on a phone: the key row for digits, Enter, Backspace
    and arrows, the on-screen keyboard for letters; the casino left, and
    come back to with Reconnect."""
    tab = w.Tab(browser, launcher_url, size=(390, 844), phone=True)
    tab.wait_until(READY, "its WebSocket on the phone")
    if tab.evaluate("getComputedStyle(document.getElementById('keys')).display") == "none":
        w.fail("the phone shows no key row")
    visit = Visit(tab)
    visit.wait_for_new(["Play which character"], "the phone's login prompt")
    visit.check("the phone's login prompt", ["Play which character"])
    visit.press(on_keys(tab, "5", "enter"), "the main area on the phone", "Gorm Ironfist", "Your Command")
    visit.press(on_keys(tab, "6", "enter"), "the bank on the phone", "Your Command")
    visit.press(lambda: tab.put_in("d"), "the deposit's prompt on the phone", "Deposit how much")
    visit.press(on_keys(tab, "backspace", "4", "0", "7", "backspace", "left"), "the amount tapped", "40")
    visit.press(on_keys(tab, "enter"), "the deposit on the phone", "40 Gold Pieces deposited into the bank.")
    visit.press(lambda: tab.composed("q"), "the main area again on the phone", "Main Area", "Your Command")
    on_keys(tab, "5", "enter")()
    wait_for_status(tab, ("You have left the casino.", "ended left", True), "leaving on the phone")
    tab.tap("#reconnect")
    tab.wait_until("window.casinoBytes.length > %d" % visit.fed, "the casino again after Reconnect")
    visit.wait_for_new(["Play which character"], "the login prompt after Reconnect")
    if status_of(tab) != (PLAYING, "", False):
        w.fail("after Reconnect the status line is %r" % (status_of(tab),))
    tab.close()
    return visit


def type_ahead(browser, launcher_url):
    """A key typed 50 ms after the main area came is taken: the launcher
    is no BBS relay, and no first keys of the caller need dropping."""
    tab = w.Tab(browser, launcher_url, size=(1280, 800))
    tab.wait_until(READY, "its WebSocket for the type-ahead")
    visit = Visit(tab)
    visit.wait_for_new(["Play which character"], "the login prompt for the type-ahead")
    visit.check("the login prompt for the type-ahead")
    tab.type("4\r")
    visit.wait_for_new(["Your Command"], "the main area for the type-ahead", seconds=30)
    time.sleep(0.05)
    visit.keys("6\r", "the bank, 50 ms after the main area", "Bank")
    tab.close()


def throttled_load(browser, launcher_url):
    """A browser with nothing cached, on 1 Mbit/s with 300 ms each way:
    seconds until the login prompt is on the screen, and bytes moved."""
    tab = w.Tab(browser, "about:blank")
    tab.call("Network.enable")
    tab.call("Network.setCacheDisabled", cacheDisabled=True)
    tab.call("Network.emulateNetworkConditions", offline=False, latency=300,
             downloadThroughput=1000000 / 8, uploadThroughput=1000000 / 8)
    start = time.time()
    tab.navigate(launcher_url)
    prompt = "typeof term !== 'undefined' && term !== null && " \
             "[...Array(25).keys()].some((y) => %s.indexOf('Play which') >= 0)" % (ROW % "y")
    end = time.time() + 60
    while time.time() < end and not tab.evaluate(prompt):
        time.sleep(0.05)
    if not tab.evaluate(prompt):
        w.fail("on a slow line the login prompt never came; the status line: %r, the screen: %r"
               % (status_of(tab), tab.evaluate("typeof term === 'undefined' ? null : [...Array(25).keys()].map((y) => %s).join(\"\\n\")"
                                               % (ROW % "y"))))
    seconds = time.time() - start
    moved = tab.evaluate("performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
                         ".reduce((n, e) => n + e.transferSize, 0)")
    tab.close()
    return seconds, moved


# ---- against the stand-in ---------------------------------------------------

ENDINGS = [  # (what, close code, reason, status text, status kind)
    ("the caller left", 1000, "", "You have left the casino.", "ended left"),
    ("a refusal, in the door's words", 4001, "Gorm Ironfist is already playing on node 2 \u2014 try another.",
     "The casino turned you away: Gorm Ironfist is already playing on node 2 \u2014 try another.", "ended refused"),
    ("a refusal without words", 4001, "", "The casino turned you away.", "ended refused"),
    ("the launcher stopping", 1001, "", "The casino's launcher has stopped; try again once it is back.", "ended stopped"),
    ("a close code the page does not know", 1011, "", "The connection to the casino was lost.", "ended lost"),
    ("no close frame", None, "", "The connection to the casino was lost.", "ended lost"),
]


def endings(tab, server):
    """Each way a visit can end, told in the status line, and Reconnect
    starting a new visit on a clean screen."""
    for what, code, reason, text, kind in ENDINGS:
        server.wait_for_visit(server.visits)
        tab.wait_until(READY, "its WebSocket before %s" % what)
        server.send(b"\x1b[2J\x1b[HYour Command: ")
        tab.wait_until(ROW % 0 + ".startsWith('Your Command')", "the stand-in's screen")
        server.end_visit(code, reason.encode())
        end = time.time() + 10
        while status_of(tab)[1] != kind and time.time() < end:
            server.serve(0.05)
        if status_of(tab) != (text, kind, True):
            w.fail("%s: the status line is %r, not %r" % (what, status_of(tab), (text, kind, True)))
        visits = server.visits
        tab.click("#reconnect")
        server.wait_for_visit(visits + 1)
        tab.wait_until(READY, "its WebSocket after Reconnect (%s)" % what)
        if status_of(tab) != (PLAYING, "", False):
            w.fail("%s: after Reconnect the status line is %r" % (what, status_of(tab)))
        if tab.evaluate(ROW % 0 + ".trim()"):
            w.fail("%s: the screen of the visit before stayed after Reconnect" % what)
        server.serve(0.2)
        if server.take_typed():
            w.fail("%s: the page sent keys nobody typed" % what)
    return len(ENDINGS)


def cell_centre(tab, x, y):
    box = tab.evaluate("document.querySelector('.xterm-screen').getBoundingClientRect().toJSON()")
    return box["x"] + (x + 0.5) * box["width"] / 80, box["y"] + (y + 0.5) * box["height"] / 25


def typed_after(server, action):
    action()
    server.serve(0.3)
    return server.take_typed()


def clipboard(tab, server, browser):
    """Ctrl+C copies a selection and sends nothing; without one it is 03h.
    Ctrl+V types the clipboard, in code page 437, with Enter for a newline."""
    browser.call("Browser.grantPermissions", origin=server.url.rstrip("/"),
                 permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
    server.send(b"\x1b[2J\x1b[HGreetings, Brynn Ashvale!\r\nYour Command: ")
    tab.wait_until(ROW % 0 + ".startsWith('Greetings')", "the greeting")
    tab.click(".xterm-screen")
    tab.drag(cell_centre(tab, 11, 0), cell_centre(tab, 24, 0))  # to the cell after the name
    if tab.evaluate("term.getSelection()") != "Brynn Ashvale":
        w.fail("dragging over the name selected %r" % tab.evaluate("term.getSelection()"))
    typed = typed_after(server, lambda: tab.ctrl("c", "copy"))
    copied = tab.evaluate("navigator.clipboard.readText()", wait=True)
    if copied != "Brynn Ashvale" or typed:
        w.fail("Ctrl+C on a selection copied %r and sent %r" % (copied, typed))
    tab.click(at=cell_centre(tab, 30, 1))  # a click takes the selection away
    typed = typed_after(server, lambda: tab.ctrl("c", "copy"))
    if typed != b"\x03":
        w.fail("Ctrl+C without a selection sent %r, not 03h" % typed)
    tab.evaluate("navigator.clipboard.writeText('250 caf\\u00e9\\n')", wait=True)
    typed = typed_after(server, lambda: tab.ctrl("v", "paste"))
    if typed != b"250 caf\x82\r":
        w.fail("Ctrl+V typed %r, not the clipboard's 250 caf\\x82\\r" % typed)


def focus_notice(tab, server):
    """Keys go nowhere while the terminal lacks the focus, and the page says
    so until the terminal has it back."""
    shown = "document.getElementById('notice').classList.contains('shown')"
    if tab.evaluate(shown):
        w.fail("the keyboard notice shows while the terminal has the keyboard")
    tab.click("h1")
    tab.wait_until(shown, "the keyboard notice after a click beside the terminal")
    typed = typed_after(server, lambda: tab.type("7"))
    if typed:
        w.fail("keys typed while the terminal lacked the focus reached the casino: %r" % typed)
    tab.click("#notice")
    tab.wait_until("!" + shown, "the notice gone once clicked")
    typed = typed_after(server, lambda: tab.type("7"))
    if typed != b"7":
        w.fail("after the notice was clicked a 7 typed sent %r" % typed)


def phone_keyboard(browser, server):
    """Each way a phone's keyboard gives text reaches the casino once."""
    visits = server.visits
    tab = w.Tab(browser, server.url, size=(390, 844), phone=True)
    server.wait_for_visit(visits + 1)
    tab.wait_until(READY, "its WebSocket on the phone")
    cases = [("text put in with no key event", tab.put_in, "d", b"d"),
             ("text composed and committed", tab.composed, "q", b"q"),
             ("a word put in", tab.put_in, "250", b"250"),
             ("a key", tab.type, "x", b"x"),
             ("a letter of code page 437", tab.put_in, "\u00e9", b"\x82")]
    for _ in range(2):  # the same again after each of the others
        for what, give, text, want in cases:
            typed = typed_after(server, lambda: give(text))
            if typed != want:
                w.fail("on the phone, %s (%r) reached the casino as %r, not %r" % (what, text, typed, want))
    tab.close()
    return len(cases)


# (window, phone, the font size in screen pixels it must take)
FITS = [((390, 844), True, None), ((1280, 800), False, None), ((1600, 900), False, 32)]
FIT = """(() => {
  const r = document.querySelector('.xterm-screen').getBoundingClientRect(), room = document.getElementById('screen');
  return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height,
          roomWidth: room.clientWidth, roomHeight: room.clientHeight, cols: term.cols, rows: term.rows,
          font: term.getOption('fontSize') * devicePixelRatio,
          scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight};
})()"""


def fitting(browser, server):
    """80x25 in the window, as large as fits (no more than a cell short of
    the room either way), no scrolling; at the sizes where a whole multiple
    of the face's 16 pixels gives up at most a quarter, that multiple."""
    seen = []
    for (width, height), phone, sharp in FITS:
        visits = server.visits
        tab = w.Tab(browser, server.url, size=(width, height), phone=phone)
        server.wait_for_visit(visits + 1)
        tab.wait_until(READY, "its WebSocket at %dx%d" % (width, height))
        f = tab.evaluate(FIT)
        what = "at %dx%d" % (width, height)
        if (f["cols"], f["rows"]) != (80, 25):
            w.fail("%s the terminal is %dx%d" % (what, f["cols"], f["rows"]))
        if f["left"] < 0 or f["top"] < 0 or f["right"] > width or f["bottom"] > height \
                or f["scrollWidth"] > width or f["scrollHeight"] > height:
            w.fail("%s the terminal does not fit the window: %r" % (what, f))
        if sharp is None and f["width"] < f["roomWidth"] - 2 * f["width"] / 80 \
                and f["height"] < f["roomHeight"] - 2 * f["height"] / 25:
            w.fail("%s the terminal is smaller than its room allows: %r" % (what, f))
        if sharp is not None and f["font"] != sharp:
            w.fail("%s the font is %r screen pixels, not the sharp %d" % (what, f["font"], sharp))
        keys = tab.evaluate("getComputedStyle(document.getElementById('keys')).display") != "none"
        if keys != phone:
            w.fail("%s the key row is %s" % (what, "shown" if keys else "missing"))
        seen.append("%dx%d: %gpx font, %dx%d px" % (width, height, f["font"], f["width"], f["height"]))
        tab.close()
    return seen


def against_stand_in(browser):
    server = w.PageServer(PAGE_DIR, FONT)
    try:
        tab = w.Tab(browser, server.url, size=(1280, 800))
        server.wait_for_visit(1)
        tab.wait_until(READY, "its WebSocket to the stand-in")
        focus_notice(tab, server)
        clipboard(tab, server, browser)
        ended = endings(tab, server)
        if tab.errors():
            w.fail("the page reported errors: %r" % tab.errors())
        tab.close()
        ways = phone_keyboard(browser, server)
        fits = fitting(browser, server)
    finally:
        server.close()
    print("%d endings told and reconnected; copy, paste and the keyboard notice; %d ways of a phone's keyboard; "
          "fitted %s" % (ended, ways, "; ".join(fits)))


def main():
    chromium = w.find_chromium()
    if not chromium:
        scratch.skip("Chromium is not installed (Debian package chromium, or DODODE_CHROMIUM=PATH); "
                     "the web page was not tried")
    if not os.path.isfile(os.path.join(PAGE_DIR, "xterm.js")):
        scratch.skip("the build made no web page (it needs Debian's esbuild and node-xterm)")
    work = tempfile.mkdtemp(prefix="dodode-web-page-")
    game = os.path.join(work, "game")
    launcher = browser = None
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        browser = w.Browser(chromium)
        against_stand_in(browser)
        launcher, _, web_port = w.start_launcher(DODODE, game)
        origin = "http://127.0.0.1:%d/" % web_port
        tab = w.Tab(browser, origin, size=(1280, 800))
        play(tab, game)
        if tab.errors():
            w.fail("the page reported errors: %r" % tab.errors())
        # Everything the page loaded came from the launcher: it works offline.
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
        phone_visit(browser, origin, game)
        if gold(game, 5) != (210, 2540):
            w.fail("Gorm Ironfist's gold is %r, not (210, 2540)" % (gold(game, 5),))
        type_ahead(browser, origin)
        seconds, moved = throttled_load(browser, origin)
        print("on 1 Mbit/s with 300 ms each way, a new browser had the login prompt in %.1f s (%d bytes moved)"
              % (seconds, moved))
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
