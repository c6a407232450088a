"""The launcher's systemd unit: how exposed systemd-analyze finds it, and
whether its sandbox lets the launcher and its doors do their work.

Prints the unit's `systemd-analyze security` exposure (lower is better) and
fails above a ceiling, so a protection taken out shows. Then runs the
launcher and a visit under strace, with the sample characters made by
dodode-tool as the unit's first start makes them, and checks that every
system call made is one the unit's SystemCallFilter lets through, that every
socket is of a family RestrictAddressFamilies allows, and that no memory is
made both writable and executable (MemoryDenyWriteExecute). This machine
runs no systemd, so the unit's sandbox itself is not started here; what
the programs ask of the kernel is compared with what it would allow.

    /usr/bin/python3 service_unit_test.py DODODE DODODE_TOOL
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telnet_launcher_test as t  # noqa: E402  (the callers)
import web_support as w  # noqa: E402
import scratch  # noqa: E402

UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "dodode-telnetd.service")
EXPOSURE_CEILING = 1.5  # 3.6 before the unit was hardened


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


def unit_settings(name):
    with open(UNIT) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(name + "=")]


def exposure(analyze):
    result = subprocess.run([analyze, "security", "--offline=true", UNIT], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
    if not found:
        fail("systemd-analyze security gave no exposure level:\n%s%s" % (result.stdout, result.stderr))
    return float(found.group(1))


def expand(analyze, group, cache={}):
    """The system calls of a systemd group such as @system-service."""
    if group not in cache:
        listing = subprocess.run([analyze, "syscall-filter", group], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=60).stdout.splitlines()[1:]
        names = set()
        for line in listing:
            line = line.strip()
            if line.startswith("@"):
                names |= expand(analyze, line)
            elif line and not line.startswith("#"):
                names.add(line)
        if not names:
            fail("systemd-analyze knows no system call group %s" % group)
        cache[group] = names
    return cache[group]


def allowed_calls(analyze):
    """The unit's SystemCallFilter lines as systemd combines them: the
    first allows a list, each ~ line takes calls out of it."""
    allowed = None
    for setting in unit_settings("SystemCallFilter"):
        deny = setting.startswith("~")
        names = set()
        for item in setting.lstrip("~").split():
            names |= expand(analyze, item) if item.startswith("@") else {item}
        if deny:
            allowed -= names
        elif allowed is None:
            allowed = names
        else:
            allowed |= names
    if allowed is None:
        fail("the unit has no SystemCallFilter")
    return allowed


def traced_visit(work, strace):
    """The service's work under strace: the sample characters, the
    launcher with its web side, one telnet visit through the bank, a slot
    pull and the report, and a WebSocket visit that hangs up."""
    trace = os.path.join(work, "trace")
    game = os.path.join(work, "game")
    subprocess.run([strace, "-f", "-qq", "-o", trace + ".demo", t.TOOL, "demo", game], check=True,
                   stdout=subprocess.DEVNULL)
    launcher = subprocess.Popen([strace, "-f", "-qq", "-o", trace, sys.executable, t.LAUNCHER, game, "0",
                                 "--web", "0", "--dodode", t.DODODE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
    try:
        line = launcher.stdout.readline().decode()
        if not line.startswith("listening on 127.0.0.1:"):
            fail("the launcher did not start under strace: %r %r" % (line, launcher.stderr.read()))
        web_port = int(launcher.stdout.readline().decode().rstrip().rstrip("/").rsplit(":", 1)[1])
        page = w.http_request(web_port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        if not page.startswith(b"HTTP/1.1 200 OK"):
            fail("the page was not served under strace: %r" % page[:200])
        web = w.WebCaller(web_port)
        web.log_in(b"2")
        web.wait_for(b"Your Command", seconds=60)
        web.sock.close()
        caller = t.TelnetCaller(int(line.rsplit(":", 1)[1]))
        t.log_in(caller, b"1")  # node 1 or 2: the WebSocket visit may still be ending
        caller.wait_for(b"Your Command")
        for keys, shows in ((b"6\r", b"Bank"), (b"D", b"Deposit how much"),
                            (b"\b100\r", b"Gold Pieces deposited"), (b"Q", b"Main Area"),
                            (b"3\r", b"Slot Machines"), (b"I\r", b"slip them into the slot."),
                            (b"P\r", b"Your Command"), (b"L\r", b"Main Area"),
                            (b"D\r", b"Debugging Information")):
            m = caller.mark()
            caller.send(keys)
            caller.wait_for(shows, seconds=60, since=m)
        caller.pump(0.5)
        caller.send(b"\rq\r")
        caller.wait_closed()
    finally:
        # SIGTERM for the launcher itself (strace would only pass it on).
        launcher_pid = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                        _parent(int(p)) == launcher.pid]
        for pid in launcher_pid:
            os.kill(pid, signal.SIGTERM)
        launcher.wait(timeout=30)
    calls, families, wx = set(), set(), []
    for path in (trace, trace + ".demo"):
        with open(path, errors="replace") as f:
            for line in f:
                found = re.match(r"\d+ +([a-z0-9_]+)\(", line)
                if not found:
                    continue
                calls.add(found.group(1))
                if found.group(1) in ("socket", "socketpair"):
                    families.add(line.split("(", 1)[1].split(",", 1)[0])
                if found.group(1) in ("mmap", "mprotect", "pkey_mprotect") and "PROT_EXEC" in line and (
                        found.group(1) != "mmap" or "PROT_WRITE" in line):
                    wx.append(line.strip())
    return calls, families, wx


def _parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def main():
    analyze = scratch.program("systemd-analyze", "systemd")
    strace = scratch.program("strace", "strace")
    level = exposure(analyze)
    print("systemd-analyze security: dodode-telnetd.service exposure %.1f (ceiling %.1f)" % (level, EXPOSURE_CEILING))
    if level > EXPOSURE_CEILING:
        fail("the unit's exposure is %.1f, above %.1f: a protection was taken out" % (level, EXPOSURE_CEILING))
    allowed = allowed_calls(analyze)
    work = tempfile.mkdtemp(prefix="dodode-unit-")
    try:
        calls, families, wx = traced_visit(work, strace)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    outside = sorted(calls - allowed)
    if outside:
        fail("system calls the unit's filter refuses: %s" % " ".join(outside))
    allowed_families = set(" ".join(unit_settings("RestrictAddressFamilies")).split())
    if not families <= allowed_families:
        fail("sockets of families the unit refuses: %s" % " ".join(sorted(families - allowed_families)))
    if unit_settings("MemoryDenyWriteExecute") == ["yes"] and wx:
        fail("memory made writable and executable:\n%s" % "\n".join(wx[:5]))
    print("service unit: ok (%d system calls, families %s)" % (len(calls), " ".join(sorted(families))))


if __name__ == "__main__":
    main()
