"""The door binary is linked whole and position-independent, with its
relocated tables read-only: no program interpreter, no shared libraries,
a PIE, RELRO and immediate binding. A later -pie on the link line would
quietly make it dynamic again; this says so. It also holds no name-service
code: in a static program a user, group or host lookup loads the system's
shared C library and name-service modules at run time, which crashes the
door on a system whose C library is not the one it was linked with.

    /usr/bin/python3 door_binary_test.py DODODE_BINARY [ignored arguments]
"""
import re
import subprocess
import sys


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


def readelf(*args):
    done = subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        fail("readelf %s: %s" % (" ".join(args), done.stderr))
    return done.stdout


door = sys.argv[1]
headers = readelf("-h", door)
segments = readelf("-l", door)
dynamic = readelf("-d", door)
checks = [
    ("a position-independent executable (type DYN)", "DYN" in headers.split("Type:")[1].split("\n")[0]),
    ("no program interpreter", "INTERP" not in segments),
    ("no shared libraries", "(NEEDED)" not in dynamic),
    ("a read-only relocation segment", "GNU_RELRO" in segments),
    ("immediate binding", "BIND_NOW" in dynamic or " NOW" in dynamic),
]
for what, ok in checks:
    if not ok:
        fail("%s is not linked as it should be: %s expected" % (door, what))

# The lookups by name and the machinery behind them.
NAME_SERVICE = re.compile(r"^(__nss_\w+|_nss_\w+|getpw\w+|getgr(?!oups$)\w+|getaddrinfo|gethostby\w+|getservby\w+|"
                          r"getnetby\w+|getprotoby\w+|initgroups|getspnam\w*|getlogin\w*)$")
done = subprocess.run(["nm", door], capture_output=True, text=True, timeout=60)
if done.returncode != 0:
    fail("nm %s: %s" % (door, done.stderr))
found = sorted({line.split()[-1] for line in done.stdout.splitlines()
                if line.split() and NAME_SERVICE.match(line.split()[-1])})
if found:
    fail("%s holds name-service code: %s" % (door, " ".join(found[:12])))
print("ok: %s is static-pie with relro and now, without name-service code" % door)
