#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder above its own.

The folders of src/ stand on one another in the order below: each may
include itself and the folders before it, never one after it. The tests,
the benchmarks and the tools stand on top and may include any of them.

    tools/check-layers.py [SRC_DIR]
"""
import os
import re
import sys

LAYERS = ["text", "platform", "door", "gamefiles", "games", "casino"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def check(src):
    problems = []
    on_disk = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in on_disk:
        if folder not in LAYERS:
            problems.append("%s/: a folder the layer order does not name" % folder)
    for folder in LAYERS:
        level = LAYERS.index(folder)
        top = os.path.join(src, folder)
        for root, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target not in LAYERS:
                            problems.append("%s:%d: includes %s/, which is not a folder of src/"
                                            % (os.path.relpath(path, src), number, target))
                        elif LAYERS.index(target) > level:
                            problems.append("%s:%d: %s/ includes %s/, which stands above it"
                                            % (os.path.relpath(path, src), number, folder, target))
    return problems


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(src)
    for p in problems:
        sys.stderr.write(p + "\n")
    if problems:
        sys.stderr.write("layer order, lowest first: %s\n" % " < ".join(LAYERS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
