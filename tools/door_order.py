#!/usr/bin/env python3
"""Works out tools/door_order.txt: the order lld lays the door out in.

The kernel maps a program's file pages in 64 KiB windows around each page a
process touches, so a lone door keeps as much of its file as the code and
tables of its visit are spread over; and each page of variables a door
writes is its own. So the symbols a visit touches go first, in one run:

  tools/door_order.py [BUILD_DIR]        (default build-bench)

builds the door in BUILD_DIR (lld must be there: the layout is its
--symbol-ordering-file), plays a visit that makes every kind of move under
`perf record -e page-faults`, and adds every symbol whose page was first
touched outside the part already laid out; then builds and plays again,
until a visit touches nothing outside it. Functions keep the order they
were found in; variables go smallest first, so the small ones share pages
and the large buffers come after them. Needs perf and a kernel that lets it
count this user's page faults.
"""
import bisect
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = os.path.join(ROOT, "tools", "door_order.txt")
# The visit: every kind of move (a deposit and a withdrawal, a spin, the
# fine print, two coins and a pull, a hand), typed ahead as a caller may.
VISIT = "6\rD\b500\rW\b120\rQ" + "1\r" + "\b" * 6 + "15\rSL" + "3\rR\rI\rI\rP\rL\r" + "4\r10\rS" + "5\r"


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DDODODE_BENCH=ON",
                    "-DDODODE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "dodode", "dodode-tool"], check=True,
                   stdout=subprocess.DEVNULL)
    door = os.path.join(build_dir, "dodode")
    if "LLD" not in subprocess.run(["readelf", "-p", ".comment", door], capture_output=True, text=True).stdout:
        sys.exit("door_order: the door in %s was not linked by lld" % build_dir)
    return door


def symbols(door):
    """(start, end, kind, name) of every sized symbol, sorted; kind is
    'code' or 'data', from nm's letter."""
    out = subprocess.run(["nm", "-S", "--defined-only", door], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        f = line.split()
        if len(f) != 4 or int(f[1], 16) == 0:
            continue
        kind = "code" if f[2] in "tTwWiI" else "data" if f[2] in "rRdDbBvV" else None
        if kind:
            found.append((int(f[0], 16), int(f[0], 16) + int(f[1], 16), kind, f[3]))
    found.sort()
    return found


def visit(door, game):
    """The offsets into the door's image of the page faults of one visit."""
    data = os.path.join(game, "perf.data")
    a, b = socket.socketpair()
    env = {"PATH": "/usr/bin:/bin", "TERM": "ansi", "DODODE_LINK": "fd:3", "DODODE_TELNET": "off"}
    run = subprocess.Popen(["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", data, door, game, "1"],
                           env=env, pass_fds=(3,), preexec_fn=lambda: os.dup2(b.fileno(), 3),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    b.close()
    a.settimeout(10)
    seen = b""
    while b"Your Command" not in seen:
        got = a.recv(65536)
        if not got:
            sys.exit("door_order: the door ended before its first prompt")
        seen += got
    time.sleep(0.5)  # keys in the first quarter second are dropped
    a.sendall(VISIT.encode("latin-1"))
    a.settimeout(60)
    while a.recv(65536):
        pass
    run.wait(timeout=60)
    a.close()
    script = subprocess.run(["perf", "script", "-i", data, "--show-mmap-events", "-F", "addr"], capture_output=True,
                            text=True).stdout
    base = None
    offsets = []
    for line in script.splitlines():
        m = re.search(r"PERF_RECORD_MMAP2 .*\[(0x[0-9a-f]+)\(0x[0-9a-f]+\) @ 0 .*\]: r..p " + re.escape(door), line)
        if m and base is None:
            base = int(m.group(1), 16)
        elif re.fullmatch(r"\s*[0-9a-f]+", line) and base is not None:
            offsets.append(int(line, 16) - base)
    return offsets


def lay_out(order, syms, new):
    """The next order: the functions as found, then the variables, smallest
    first so the small ones share pages; a variable the program puts on a
    page of its own (one that starts a page now) goes after them all, so it
    leaves no gap among them."""
    data_names = {s[3] for s in syms if s[2] == "data"}
    code = [n for n in order if n not in data_names] + [n for kind, n in new if kind == "code"]
    chosen = {n for n in order if n in data_names} | {n for kind, n in new if kind == "data"}
    data = {s[3]: (s[0] % 4096 == 0 and s[1] - s[0] >= 2048, s[1] - s[0], s[3]) for s in syms if s[3] in chosen}
    return code + sorted(data, key=lambda n: data[n])


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    order = [l.strip() for l in open(ORDER)] if os.path.exists(ORDER) else []
    order = [name for name in order if name and not name.startswith("#")]
    with tempfile.TemporaryDirectory() as scratch:
        for round_number in range(1, 60):
            door = build(build_dir)
            game = os.path.join(scratch, str(round_number)) + "/"
            subprocess.run([os.path.join(build_dir, "dodode-tool"), "demo", game], check=True, stdout=subprocess.DEVNULL)
            syms = symbols(door)
            starts = [s[0] for s in syms]
            listed = set(order)
            new = []
            for off in visit(door, game):
                i = bisect.bisect_right(starts, off) - 1
                if i < 0 or not syms[i][0] <= off < syms[i][1]:
                    continue
                kind, name = syms[i][2], syms[i][3]
                if name not in listed and (kind, name) not in new:
                    new.append((kind, name))
            print("round %d: %d symbols laid out, %d more touched" % (round_number, len(order), len(new)))
            laid_out = lay_out(order, syms, new)
            if laid_out == order:
                break
            order = laid_out
            with open(ORDER, "w") as f:
                f.write("\n".join(order) + "\n")
    print("door_order: %s holds %d symbols" % (os.path.relpath(ORDER, ROOT), len(order)))


if __name__ == "__main__":
    main()
