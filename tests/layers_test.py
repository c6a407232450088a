"""The folders of src/ include only themselves and the folders below them,
and no two files include each other.

Runs tools/check-layers.py over the real tree (it must pass), over copies
with one include that points up or closes a circle (each must fail and name
the line), and over a copy with an include that closes no circle (it must
pass).

    /usr/bin/python3 layers_test.py [ignored arguments]
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK = os.path.join(ROOT, "tools", "check-layers.py")
SRC = os.path.join(ROOT, "src")


def run(src):
    return subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True, timeout=60)


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


real = run(SRC)
if real.returncode != 0:
    fail("the tree breaks the layer order:\n" + real.stderr)

with tempfile.TemporaryDirectory() as work:
    copy = os.path.join(work, "src")
    shutil.copytree(SRC, copy)
    for wrong, line in (("os/clock.cpp", '#include "door/output.h"\n'),
                        ("games/bank.cpp", '#include "casino/main_area.h"\n'),
                        ("text/text.h", '#include "os/files.h"\n')):
        target = os.path.join(copy, wrong)
        with open(target) as f:
            original = f.read()
        with open(target, "w") as f:
            f.write(line + original)
        broken = run(copy)
        if broken.returncode == 0 or wrong + ":1:" not in broken.stderr:
            fail("an upward include in %s went unnoticed:\n%s" % (wrong, broken.stderr))
        with open(target, "w") as f:
            f.write(original)

    def with_line(path, line):
        target = os.path.join(copy, path)
        with open(target) as f:
            original = f.read()
        with open(target, "w") as f:
            f.write(line + original)
        return lambda: open(target, "w").write(original)

    # A circle inside one folder, closed from either end, and one through a
    # third file: each is named by the include that enters it.
    for wrong, line, circle in (
            ("terminal/screen_render.h", '#include "terminal/console.h"\n', "terminal/console"),
            ("terminal/screen.h", '#include "terminal/screen_render.h"\n', "terminal/screen_render"),
            ("door/text_utils.cpp", '#include "door/output.h"\n', "door/text_utils")):
        restore = with_line(wrong, line)
        broken = run(copy)
        restore()
        if broken.returncode == 0 or "include circle" not in broken.stderr or circle not in broken.stderr:
            fail("an include circle through %s went unnoticed:\n%s" % (wrong, broken.stderr))

    # The same files, included one way only, are no circle.
    restore = with_line("terminal/console.cpp", '#include "terminal/screen.h"\n')
    fine = run(copy)
    restore()
    if fine.returncode != 0:
        fail("an include that closes no circle was refused:\n" + fine.stderr)
print("ok")
