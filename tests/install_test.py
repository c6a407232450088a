"""The install a sysop runs: `cmake --install` into a temporary prefix.

Checks that dodode and dodode-tool land in bin/ and work from there, and
that the manual pages land in share/man/man1 and render with `man -l`
without warnings, dodode(1) with the sections a sysop looks for.

    /usr/bin/python3 install_test.py DODODE DODODE_TOOL
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import scratch

DODODE = os.path.abspath(sys.argv[1])
BUILD_DIR = os.path.dirname(DODODE)


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


def run(args, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, **kw)


def check_binaries(prefix, work):
    for name in ("dodode", "dodode-tool"):
        path = os.path.join(prefix, "bin", name)
        if not os.access(path, os.X_OK):
            fail("%s was not installed as an executable" % path)
    tool = os.path.join(prefix, "bin", "dodode-tool")
    game = os.path.join(work, "game")
    made = run([tool, "demo", game])
    listed = run([tool, "players", game])
    if made.returncode != 0 or b"Sir Aldric" not in listed.stdout:
        fail("the installed dodode-tool does not work: %r %r" % (made.stderr, listed.stdout))
    # The installed door, started without PLAYER.DAT, ends with its code 2.
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    door = run([os.path.join(prefix, "bin", "dodode"), empty, "1"], env={})
    if door.returncode != 2:
        fail("the installed dodode ended with %d, not 2, without PLAYER.DAT" % door.returncode)


def check_manual(prefix):
    page = os.path.join(prefix, "share", "man", "man1", "dodode.1")
    if not os.path.isfile(page):
        fail("the manual page was not installed as %s" % page)
    man = scratch.program("man", "man-db")
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
    shown = run([man, "--warnings", "-l", page], env=env)
    text = shown.stdout.decode("utf-8", errors="replace")
    if shown.returncode != 0:
        fail("man -l failed: %s" % shown.stderr.decode(errors="replace"))
    if shown.stderr.strip():
        fail("man -l warned:\n%s" % shown.stderr.decode(errors="replace"))
    for other in ("dodode-tool.1", "dodode-telnetd.1"):
        shown_other = run([man, "--warnings", "-l", os.path.join(prefix, "share", "man", "man1", other)], env=env)
        if shown_other.returncode != 0 or shown_other.stderr.strip():
            fail("man -l %s failed or warned: %s" % (other, shown_other.stderr.decode(errors="replace")))
    plain = re.sub(r".\x08", "", text)  # bold and underline by overstriking
    for wanted in ("NAME", "SYNOPSIS", "ARGUMENTS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES",
                   "DODODE_LINK", "PLAYER.DAT", "INFO.NODE", "DODODE.CFG", "fd:N", "tcp:HOST:PORT"):
        if wanted not in plain:
            fail("the rendered manual page lacks %r:\n%s" % (wanted, plain))


def main():
    cmake = shutil.which("cmake")
    if not cmake:
        fail("cmake is not on PATH")
    work = tempfile.mkdtemp(prefix="dodode-install-")
    try:
        prefix = os.path.join(work, "prefix")
        done = run([cmake, "--install", BUILD_DIR, "--prefix", prefix])
        if done.returncode != 0:
            fail("cmake --install failed:\n%s" % (done.stdout + done.stderr).decode(errors="replace"))
        check_binaries(prefix, work)
        check_manual(prefix)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("install: ok")


if __name__ == "__main__":
    main()
