"""The casino's bulletin, as a BBS and its callers get it.

A game directory with ten characters (one with a code page 437 letter, one
with a colour code, one with control bytes in its name), a DODODE.CFG set by
the sysop and a book with wins inside and outside the last seven days. The
ANSI bulletin is drawn by a terminal emulator on an 80x24 screen: every line
within 80 columns, nothing scrolled away, the figures those of PLAYER.DAT,
DODODE.CFG and the book (worked out here on their own), in the casino's
colours. The ASCII one is pure 7-bit with the same figures; the HTML one,
opened in headless Chromium, shows them in its text and in colour on its
screenshot. -o replaces the file whole, by a rename.

    /usr/bin/python3 bulletin_test.py DODODE DODODE_TOOL
"""
import html
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import scratch
pyte = scratch.module("pyte", "python3-pyte")

TOOL = os.path.abspath(sys.argv[2])
ENV = {"PATH": "/usr/bin:/bin"}
failures = []
skipped = []  # parts that could not run


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def tool(*args, code=0):
    r = subprocess.run([TOOL] + list(args), env=ENV, capture_output=True, timeout=60)
    check(r.returncode == code, "dodode-tool %s ended with %d, not %d: %r" % (" ".join(args), r.returncode, code, r.stderr))
    return r


CHARACTERS = [  # name bytes (code page 437), on hand, in bank
    (b"Sir Aldric", 5000, 20000),
    (b"Ren\x82 the Bold", 90000, 10000),  # an e with an acute accent
    (b"|12Red Hand", 42000, 0),          # a colour code the door would draw as colour
    (b"Eve\x1b[2J\x07\r\n", 60000, 500),  # control bytes
    (b"Old Tomas", 0, 150000),
    (b"Mira the Quick", 75000, 0),
    (b"Gorm Ironfist", 250, 2500),
    (b"Brynn Ashvale", 1200, 300),
    (b"A Very Long Name For A Character", 33000, 1),
    (b"Pip", 1, 1),
]


def player_file():
    data = bytearray()
    for r, (name, on_hand, in_bank) in enumerate(CHARACTERS):
        rec = bytearray(((i * 7 + r) & 0xFF) | 1 for i in range(236))
        rec[0] = len(name)
        rec[1:1 + len(name)] = name
        rec[109:113] = struct.pack("<i", on_hand)
        rec[113:117] = struct.pack("<i", in_bank)
        data += rec
    return bytes(data)


def shown_name(name, width):
    """A name as the bulletin shows it (as text of code page 437)."""
    name = re.sub(rb"\|\d\d", b"", name)
    name = bytes(b if b >= 0x20 and b != 0x7F else ord("?") for b in name)
    return name[:width].decode("cp437")


def stamp(seconds_ago):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - seconds_ago))


def quoted(name):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "\\x%02x" % b for b in name)


DAY = 24 * 3600


def book_lines():
    """Visits with their wins: (seconds ago, node, pid, name, [gold fields])."""
    spin = "place=roulette outcome=%s stake=%d paid=%d result=5 number=5 parity=odd purse=1 bank=0"
    visits = [
        (10 * DAY, "1", "10", b"Old Tomas", [spin % ("number", 1000, 36000)]),  # too old to show
        (3 * DAY, "2", "20", b"Sir Aldric", [spin % ("parity", 400, 800), spin % ("number", 10, 360)]),
        (2 * DAY, "3", "30", b"Ren\x82 the Bold",
         ["place=blackjack outcome=bet stake=300 paid=0 purse=1 bank=0",
          "place=blackjack outcome=blackjack stake=0 paid=800 purse=1 bank=0",
          "place=blackjack outcome=bet stake=120 paid=0 purse=1 bank=0",
          "place=blackjack outcome=push stake=0 paid=120 purse=1 bank=0"]),
        (1 * DAY, "4", "40", b"Mira the Quick",
         ["place=slots outcome=insert stake=25 paid=0 purse=1 bank=0",
          "place=slots outcome=jackpot stake=0 paid=104000 credit=25 reels=0000 purse=1 bank=0"]),
        (3600, "5", "50", b"Eve\x1b[2J\x07\r\n", [spin % ("parity", 70, 140)]),
    ]
    lines, wins = [], []
    for ago, node, pid, name, golds in visits:
        head = "%s " + node + " " + pid + " %s \"" + quoted(name) + "\""
        lines.append(head % (stamp(ago), "start") + " link=fd emulation=ansi record=1 purse=1 bank=0")
        bet = 0
        for g in golds:
            lines.append(head % (stamp(ago - 1), "gold") + " " + g)
            f = dict(kv.split("=") for kv in g.split())
            stake, paid = int(f["stake"]), int(f["paid"])
            won = 0
            if f["place"] == "roulette":
                won = paid - stake
            elif f["place"] == "slots" and f["outcome"] != "insert":
                won = paid
            elif f["place"] == "blackjack":
                if f["outcome"] == "bet":
                    bet = stake
                else:
                    won, bet = paid - stake - bet, 0
            if won > 0 and ago < 7 * DAY:
                wins.append((stamp(ago - 1), name, f["place"], won))
            if f["outcome"] == "jackpot":
                lines.append(head % (stamp(ago - 1), "jackpot_win") + " amount=104000 taken=104000 jackpot=0")
        lines.append(head % (stamp(ago - 2), "end") + " how=left purse=1 bank=0 seconds=2")
    wins.sort(key=lambda w: -w[3])
    return "".join(l + "\n" for l in lines), wins


def make_game():
    game = tempfile.mkdtemp(prefix="dodode-bulletin-")
    with open(os.path.join(game, "PLAYER.DAT"), "wb") as f:
        f.write(player_file())
    tool("config", game, "--name", "Kelmoor Royal", "--jackpot", "123456", "--winner", "Gorm Ironfist")
    text, wins = book_lines()
    with open(os.path.join(game, "DODODE.LOG"), "a") as f:
        f.write(text)
    return game, wins


def richest():
    ranked = sorted(enumerate(CHARACTERS), key=lambda c: (-(c[1][1] + c[1][2]), c[0]))
    return [(shown_name(name, 18), on_hand + in_bank) for _, (name, on_hand, in_bank) in ranked[:8]]


def expected_rows(wins):
    """Text each figure must show on one row of the screen."""
    rows = ["Kelmoor Royal - Hall of Fame", "The progressive jackpot stands at 123456 Gold", "Last won by Gorm Ironfist"]
    for rank, (name, gold) in enumerate(richest(), 1):
        rows.append("%2d. %-18s%11d" % (rank, name, gold))
    for t, name, place, won in wins[:8]:
        rows.append("%s %-14s %-9s%10d" % (t[5:10], shown_name(name, 14), place, won))
    rows.append("%s %s  %-30s %11d" % (wins[0][0][:10], wins[0][0][11:16], "Mira the Quick", 104000))
    return rows


def check_rows(text_rows, wins, form):
    for want in expected_rows(wins):
        check(any(want in row for row in text_rows), "%s: no row shows %r" % (form, want))
    check(not any("36000" in row or "35000" in row for row in text_rows), "%s: a win older than 7 days is shown" % form)


def check_ansi(game, wins):
    raw = tool("bulletin", game).stdout
    plain = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", raw)
    check(not re.search(rb"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f]", plain), "ANSI: a control byte outside the colour commands")
    lines = plain.split(b"\r\n")
    check(len(lines) <= 24, "ANSI: %d lines, more than a 24-row screen" % len(lines))
    for n, line in enumerate(lines, 1):
        check(len(line) <= 79, "ANSI: line %d has %d columns" % (n, len(line)))
    screen = pyte.Screen(80, 24)
    pyte.Stream(screen).feed(raw.decode("cp437"))
    rows = screen.display
    check("Hall of Fame" in rows[1], "ANSI: the title is not on the second row (something scrolled): %r" % rows[1])
    check_rows(rows, wins, "ANSI")
    title = screen.buffer[1][4]
    check(title.data == "K" and title.fg == "white" and title.bold, "ANSI: the casino's name is not bright white")
    gold_row = next((y for y, r in enumerate(rows) if " 1. " in r), None)
    if check(gold_row is not None, "ANSI: no first place"):
        digit = screen.buffer[gold_row][rows[gold_row].index("150000")]
        check(digit.fg == "brown" and digit.bold, "ANSI: the gold is not yellow (%s, bold %s)" % (digit.fg, digit.bold))
    if failures:
        print("the ANSI bulletin's screen:")
        for r in rows:
            print("|" + r + "|")


def check_ascii(game, wins):
    raw = tool("bulletin", game, "--ascii").stdout
    check(all(b < 0x80 for b in raw), "ASCII: a byte outside 7-bit ASCII")
    check(not re.search(rb"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f]", raw), "ASCII: a control byte")
    rows = raw.decode("ascii", "replace").split("\r\n")
    check_rows([r.replace("Rene", "Ren\u00e9") for r in rows], wins, "ASCII")
    check(any("Rene the Bold" in r for r in rows), "ASCII: the accented letter is not its plain letter")


def atomic_output(game):
    out_dir = tempfile.mkdtemp(prefix="dodode-bulletin-out-")
    path = os.path.join(out_dir, "BULLETIN.ANS")
    with open(path, "w") as f:
        f.write("the old bulletin\n")
    before = os.stat(path).st_ino
    tool("bulletin", game, "-o", path)
    after = os.stat(path)
    check(after.st_ino != before, "-o: the file was written in place, not renamed over the old one")
    check(stat.S_IMODE(after.st_mode) == 0o644, "-o: mode %o, not 644" % stat.S_IMODE(after.st_mode))
    check(os.listdir(out_dir) == ["BULLETIN.ANS"], "-o: left %r in the directory" % os.listdir(out_dir))
    with open(path, "rb") as f:
        written = f.read()
    renewed = re.compile(rb"Renewed [0-9: -]+UTC")
    check(renewed.sub(b"", written) == renewed.sub(b"", tool("bulletin", game).stdout), "-o: not what standard output gets")
    r = tool("bulletin", game, "-o", os.path.join(out_dir, "no", "such", "dir", "B.ANS"), code=1)
    check(b"cannot create a file" in r.stderr, "-o into a missing directory: %r" % r.stderr)
    shutil.rmtree(out_dir, ignore_errors=True)


def png_pixels(path):
    """The RGB(A) rows of an 8-bit PNG, unfiltered."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}[colour]
            assert depth == 8
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    return [[tuple(row[x * channels:x * channels + 3]) for x in range(width)] for row in rows]


def chromium(args, work):
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(dir=work)]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return subprocess.run(command + args, capture_output=True, timeout=120, env=dict(ENV, HOME=work))


def check_html(game, wins):
    if not shutil.which("chromium"):
        skipped.append("HTML: chromium is not installed (Debian package chromium; tools/setup.sh installs it)")
        return
    work = tempfile.mkdtemp(prefix="dodode-bulletin-html-")
    page = os.path.join(work, "bulletin.html")
    tool("bulletin", game, "--html", "-o", page)
    with open(page, "rb") as f:
        source = f.read().decode("utf-8")
    check("<script" not in source and "http" not in source, "HTML: the page is not self-contained")
    check("Eve\x1b" not in source and "\x07" not in source, "HTML: a raw control byte in the page")
    dom = chromium(["--dump-dom", "file://" + page], work)
    text = html.unescape(re.sub(r"<[^>]*>", "", dom.stdout.decode("utf-8", "replace")))
    check_rows(text.split("\n"), wins, "HTML in Chromium")
    shot = os.path.join(work, "shot.png")
    chromium(["--screenshot=" + shot, "--window-size=800,560", "file://" + page], work)
    if check(os.path.exists(shot), "HTML: Chromium made no screenshot"):
        colours = {}
        for row in png_pixels(shot):
            for px in row:
                colours[px] = colours.get(px, 0) + 1
        background = max(colours, key=colours.get)
        check(background == (0, 0, 0), "HTML: the screenshot's background is %r, not black" % (background,))

        def near(want):
            return sum(n for px, n in colours.items() if all(abs(px[i] - want[i]) < 40 for i in range(3)))

        for name, want in (("yellow (the gold)", (0xFF, 0xFF, 0x55)), ("white (the names)", (0xFF, 0xFF, 0xFF)),
                           ("light green (the headings)", (0x55, 0xFF, 0x55))):
            check(near(want) > 200, "HTML: the screenshot shows hardly any %s" % name)
    shutil.rmtree(work, ignore_errors=True)


def check_command_line(game):
    for args, code, message in ((["bulletin", game, "--ascii", "--html"], 2, b"one of --ascii and --html"),
                                (["bulletin", game, "--colour"], 2, b"unknown option"),
                                (["bulletin", game, "-o"], 2, b"-o needs a file name"),
                                (["bulletin"], 2, b"needs the game directory"),
                                (["bulletin", os.path.join(game, "nowhere")], 1, b"no such directory")):
        r = tool(*args, code=code)
        check(message in r.stderr, "%r: %r" % (args, r.stderr))


def main():
    game, wins = make_game()
    try:
        check(len(wins) >= 5, "the fixture has too few wins")
        check_ansi(game, wins)
        check_ascii(game, wins)
        atomic_output(game)
        check_html(game, wins)
        check_command_line(game)
    finally:
        shutil.rmtree(game, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    if skipped:
        scratch.skip("; ".join(skipped))
    print("ok: the ANSI bulletin fits 80x24 with the book's figures in colour, ASCII is 7-bit, HTML shows them in Chromium")
    return 0


if __name__ == "__main__":
    sys.exit(main())
