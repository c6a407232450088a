#!/usr/bin/python3
"""Renders the README's pictures from what a caller really receives.

Runs the door over a socket in a fresh demo game directory, walks to the
main area and to a slot-machine pull, and turns the caller's bytes (code
page 437 with ANSI colours) into docs/main-area.png and docs/slot-machine.png
with ansilove (Debian package ansilove). Then adds a few sample visits of the
other demo characters to that directory's book and renders the bytes of
`dodode-tool bulletin` into docs/bulletin.png.

    tools/render-pictures.py [BUILD_DIR]      # default: build
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))


def pump(sock, seen, seconds):
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if ready:
            data = sock.recv(65536)
            if not data:
                return
            seen.extend(data)


def capture(game):
    subprocess.run([os.path.join(BUILD, "dodode-tool"), "demo", game], check=True, stdout=subprocess.DEVNULL)
    lines = [b"0", b"3", b"NO", b"", b"", b"Aldric", b"", b"", b"1", b"38400", b""]
    with open(os.path.join(game, "INFO.1"), "wb") as f:
        f.write(b"\r\n".join(lines) + b"\r\n")
    caller, door_end = socket.socketpair()
    env = {"DODODE_LINK": "fd:%d" % door_end.fileno(), "DODODE_TELNET": "off"}
    door = subprocess.Popen([os.path.join(BUILD, "dodode"), game, "1"], env=env, pass_fds=(door_end.fileno(),),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    door_end.close()
    seen = bytearray()
    pump(caller, seen, 2.5)
    main_area = bytes(seen)
    caller.sendall(b"3\r")
    pump(caller, seen, 1.5)
    caller.sendall(b"I\r")
    pump(caller, seen, 0.7)
    caller.sendall(b"P\r")
    pump(caller, seen, 3)
    # The slot picture starts with the screen that led to it.
    slots = bytes(seen[main_area.rfind(b"\n\r") + 2:])
    caller.sendall(b"L\rq\r")
    pump(caller, seen, 1.5)
    door.wait(10)
    return main_area, slots


def sample_visits(game):
    """Lines as other nodes would have written them in the last days."""
    visits = [  # hours ago, node, pid, name, gold fields
        (50, "2", "4101", "Mira the Quick",
         ["place=slots outcome=insert stake=25 paid=0 purse=74975 bank=0",
          "place=slots outcome=jackpot stake=0 paid=100025 credit=25 reels=0000 purse=175000 bank=0"]),
        (30, "3", "4377", "Old Tomas",
         ["place=bank outcome=withdraw amount=5000 purse=5000 bank=145000",
          "place=roulette outcome=number stake=100 paid=3600 result=17 number=17 parity=even purse=8500 bank=145000"]),
        (20, "2", "4512", "Brynn Ashvale",
         ["place=blackjack outcome=bet stake=600 paid=0 purse=600 bank=300",
          "place=blackjack outcome=blackjack stake=0 paid=1600 purse=2200 bank=300"]),
        (6, "4", "4630", "Gorm Ironfist",
         ["place=roulette outcome=parity stake=200 paid=400 result=8 number=3 parity=even purse=450 bank=2500"]),
    ]
    lines = []
    for hours, node, pid, name, golds in visits:
        t = time.time() - hours * 3600
        head = lambda event: "%s %s %s %s \"%s\"" % (
            time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t)), node, pid, event, name)
        lines.append(head("start") + " link=fd emulation=ansi record=1 purse=0 bank=0")
        for g in golds:
            lines.append(head("gold") + " " + g)
            if "outcome=jackpot" in g:
                lines.append(head("jackpot_win") + " amount=100025 taken=100025 jackpot=0")
        lines.append(head("end") + " how=left purse=0 bank=0 seconds=420")
    with open(os.path.join(game, "DODODE.LOG"), "a") as f:
        f.write("".join(l + "\n" for l in lines))
    # DODODE.CFG as Mira's jackpot would have left it, and a few coins since.
    subprocess.run([os.path.join(BUILD, "dodode-tool"), "config", game, "--jackpot", "2350", "--winner",
                    "Mira the Quick"], check=True, stdout=subprocess.DEVNULL)


def bulletin(game):
    sample_visits(game)
    return subprocess.run([os.path.join(BUILD, "dodode-tool"), "bulletin", game], check=True,
                          stdout=subprocess.PIPE).stdout


def render(ans, png, workdir):
    path = os.path.join(workdir, os.path.basename(png) + ".ans")
    with open(path, "wb") as f:
        f.write(ans)
    subprocess.run(["ansilove", "-q", "-o", png, path], check=True, stdout=subprocess.DEVNULL)


def main():
    if not shutil.which("ansilove"):
        sys.exit("render-pictures: ansilove is needed (Debian package ansilove)")
    work = tempfile.mkdtemp(prefix="dodode-pictures-")
    try:
        main_area, slots = capture(os.path.join(work, "game"))
        render(main_area, os.path.join(ROOT, "docs", "main-area.png"), work)
        render(slots, os.path.join(ROOT, "docs", "slot-machine.png"), work)
        render(bulletin(os.path.join(work, "game")), os.path.join(ROOT, "docs", "bulletin.png"), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("docs/main-area.png, docs/slot-machine.png and docs/bulletin.png rendered")


if __name__ == "__main__":
    main()
