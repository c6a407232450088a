"""The installed programs carry Debian's usual hardening: `hardening-check`
(Debian package devscripts) on dodode and dodode-tool as `cmake --install`
puts them into a temporary prefix.

Control-flow protection is left out of the check: Debian 12's C start-up
files carry no IBT/SHSTK property, so no program linked there shows one,
whatever its own flags. Without hardening-check the test is skipped (77).

    /usr/bin/python3 hardening_test.py DODODE DODODE_TOOL
"""
import os
import shutil
import subprocess
import sys
import tempfile

DODODE = os.path.abspath(sys.argv[1])
BUILD_DIR = os.path.dirname(DODODE)
SKIP = 77


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


def main():
    check = shutil.which("hardening-check")
    if not check:
        print("SKIP: hardening-check is not installed (Debian package devscripts)")
        sys.exit(SKIP)
    work = tempfile.mkdtemp(prefix="dodode-hardening-")
    try:
        prefix = os.path.join(work, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], capture_output=True, timeout=60)
        if done.returncode != 0:
            fail("cmake --install failed:\n%s" % (done.stdout + done.stderr).decode(errors="replace"))
        programs = [os.path.join(prefix, "bin", name) for name in ("dodode", "dodode-tool")]
        shown = subprocess.run([check, "--nocfprotection"] + programs, capture_output=True, timeout=120)
        report = (shown.stdout + shown.stderr).decode(errors="replace")
        print(report.replace(prefix + "/", ""))
        if shown.returncode != 0:
            fail("hardening-check found unprotected programs")
        for needed in ("Position Independent Executable: yes", "Stack protected: yes",
                       "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"):
            if report.count(needed) != len(programs):
                fail("not every program has %r" % needed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("hardening: ok")


if __name__ == "__main__":
    main()
