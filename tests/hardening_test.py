"""The installed programs carry Debian's usual hardening: `hardening-check`
(Debian package devscripts) on dodode and dodode-tool as `cmake --install`
puts them into a temporary prefix.

The door is linked static (static-pie): hardening-check finds the stack
protector and the fortified functions only among a program's imports from
the shared C library, and a static door imports nothing. For it, the check
takes relocations and binding from hardening-check, the PIE from the
dynamic section's flags, and the stack protector and fortified calls from
the door's own compiled code (the library it is linked from calls
__stack_chk_fail and the *_chk functions).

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


def tool_output(*command):
    done = subprocess.run(list(command), capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        fail("%s: %s" % (" ".join(command), done.stderr))
    return done.stdout


def is_static(program):
    return "INTERP" not in tool_output("readelf", "-W", "-l", program)


def check_static_door(program):
    dynamic = tool_output("readelf", "-W", "-d", program)
    if "PIE" not in dynamic:
        fail("the static door is not position-independent (no PIE flag):\n" + dynamic)
    library = os.path.join(BUILD_DIR, "libdodode_core.a")
    calls = set(line.split()[-1] for line in tool_output("nm", "-u", library).splitlines() if line.strip())
    if "__stack_chk_fail" not in calls:
        fail("the door's code was compiled without the stack protector")
    fortified = sorted(c for c in calls if c.startswith("__") and c.endswith("_chk") and c != "__stack_chk_fail")
    if not fortified:
        fail("the door's code calls no fortified C library function")
    print("%s: static-pie; stack protector and %d fortified functions in its code (%s)"
          % (os.path.basename(program), len(fortified), ", ".join(fortified[:4])))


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
        for name in ("dodode", "dodode-tool"):
            program = os.path.join(prefix, "bin", name)
            static = is_static(program)
            options = ["--nocfprotection"] + (["--nopie", "--nostackprotector", "--nofortify"] if static else [])
            shown = subprocess.run([check] + options + [program], capture_output=True, timeout=120)
            report = (shown.stdout + shown.stderr).decode(errors="replace")
            print(report.replace(prefix + "/", ""))
            if shown.returncode != 0:
                fail("hardening-check found %s unprotected" % name)
            needed = ["Read-only relocations: yes", "Immediate binding: yes"]
            if not static:
                needed += ["Position Independent Executable: yes", "Stack protected: yes", "Fortify Source functions: yes"]
            for line in needed:
                if line not in report:
                    fail("%s lacks %r" % (name, line))
            if static:
                check_static_door(program)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("hardening: ok")


if __name__ == "__main__":
    main()
