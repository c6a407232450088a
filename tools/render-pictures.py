#!/usr/bin/python3
"""Renders the README's pictures from what a caller really receives.

Runs the door over a socket in a fresh demo game directory, walks to the
main area and to a slot-machine pull, and turns the caller's bytes (code
page 437 with ANSI colours) into docs/main-area.png and docs/slot-machine.png
with ansilove (Debian package ansilove).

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
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("docs/main-area.png and docs/slot-machine.png rendered")


if __name__ == "__main__":
    main()
