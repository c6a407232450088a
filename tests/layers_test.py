"""The folders of src/ include only themselves and the folders below them.

Runs tools/check-layers.py over the real tree (it must pass) and over a
copy with one include that points up (it must fail and name the line).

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
    for wrong, line in (("platform/clock.cpp", '#include "door/output.h"\n'),
                        ("games/bank.cpp", '#include "casino/main_area.h"\n'),
                        ("text/text.h", '#include "platform/files.h"\n')):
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
print("ok")
