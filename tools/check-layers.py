#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder above its own, or when
two files include each other, directly or through others.

The folders of src/ stand on one another in the order below: each may
include itself and the folders before it, never one after it. Inside that
order the files form no circle either: a file's header and source count as
one file, and if a.cpp includes b.h, nothing b.h or b.cpp includes may lead
back to a. The tests and the benchmarks stand on top and may include any of
them.

    tools/check-layers.py [SRC_DIR]
"""
import os
import re
import sys

LAYERS = ["text", "os", "terminal", "link", "control", "events",
          "door", "gamefiles", "games", "casino", "tool"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def unit(path):
    """A header and its source are one unit: folder/name without the ending."""
    return os.path.splitext(path)[0]


def read_includes(src):
    """(file, line number, included path) for every quoted include."""
    found = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((rel, number, m.group(1)))
    return found


def layer_problems(src, includes):
    problems = []
    on_disk = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in on_disk:
        if folder not in LAYERS:
            problems.append("%s/: a folder the layer order does not name" % folder)
    for rel, number, target in includes:
        folder = rel.split(os.sep)[0]
        if folder not in LAYERS:
            continue
        if "/" not in target:
            problems.append("%s:%d: includes %s without its folder" % (rel, number, target))
            continue
        top = target.split("/")[0]
        if top not in LAYERS:
            problems.append("%s:%d: includes %s/, which is not a folder of src/" % (rel, number, top))
        elif LAYERS.index(top) > LAYERS.index(folder):
            problems.append("%s:%d: %s/ includes %s/, which stands above it" % (rel, number, folder, top))
    return problems


def circle_problems(includes):
    """Every circle of units, each named once, by where it is entered."""
    edges = {}
    where = {}
    for rel, number, target in includes:
        a, b = unit(rel), unit(target)
        if a == b:
            continue
        edges.setdefault(a, set()).add(b)
        where.setdefault((a, b), "%s:%d" % (rel, number))
    problems = []
    seen_circles = set()
    state = {}  # unit -> 1 on the path, 2 done

    def visit(node, path):
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                circle = path[path.index(nxt):]
                key = frozenset(circle)
                if key not in seen_circles:
                    seen_circles.add(key)
                    steps = circle + [nxt]
                    first = where[(steps[0], steps[1])]
                    problems.append("%s: an include circle: %s" % (first, " -> ".join(steps)))
            elif state.get(nxt) is None:
                visit(nxt, path)
        path.pop()
        state[node] = 2

    for node in sorted(edges):
        if state.get(node) is None:
            visit(node, [])
    return problems


def check(src):
    includes = read_includes(src)
    return layer_problems(src, includes) + circle_problems(includes)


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
