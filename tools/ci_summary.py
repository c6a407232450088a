#!/usr/bin/env python3
"""The summary at the end of tools/test.sh: a line for every stage with its
time, its outcome and what it counted (tests passed, failed and skipped from
ctest's JUnit report; fuzz targets), then every skipped test with the reason
it gave, and the exit status CI sees.

    ci_summary.py CI_DIR TOTAL_SECONDS STAGE...
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def junit_counts(path):
    """(passed, failed, skipped, [(name, why)]) from ctest's JUnit report."""
    root = ET.parse(path).getroot()
    passed = failed = skipped = 0
    skips = []
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if case.find("skipped") is not None or status == "notrun":
            skipped += 1
            skips.append((case.get("name"), skip_reason(case.findtext("system-out") or "")))
        elif case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped, skips


def skip_reason(output):
    """A script's "SKIP: why" line, or the message under gtest's "Skipped"."""
    m = re.search(r"^SKIP: (.*)$", output, re.M) or re.search(r": Skipped\n(.+)", output)
    return m.group(1).strip() if m else "no reason given"


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [l.strip() for l in f if l.strip()]
        return lines[-1] if lines else "no reason given"
    except OSError:
        return "no reason given"


def fuzz_counts(path):
    with open(path, errors="replace") as f:
        text = f.read()
    return len(re.findall(r"^   \S+: ok,", text, re.M)), len(re.findall(r"^run-fuzzers: \S+ failed", text, re.M))


def main():
    ci, total, stages = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    rows, skips, failed_stages = [], [], []
    for name in stages:
        try:
            with open(os.path.join(ci, name + ".result")) as f:
                seconds, status = f.read().split()
        except (OSError, ValueError):
            seconds, status = "0", "missing"
        if status == "0":
            outcome = "passed"
        elif status == "skipped":
            outcome = "skipped"
            skips.append((name, "(the whole stage)", last_line(os.path.join(ci, name + ".log"))))
        elif status.startswith("not-run:"):
            outcome = "not run (%s failed)" % status.split(":", 1)[1]
        else:
            outcome = "FAILED" if status != "missing" else "FAILED (no result)"
        if status not in ("0", "skipped"):
            failed_stages.append(name)
        counts = ""
        xml = os.path.join(ci, name + ".xml")
        if os.path.exists(xml):
            try:
                p, f, s, listed = junit_counts(xml)
                counts = "%d passed, %d failed, %d skipped" % (p, f, s)
                skips += [(name, n, why) for n, why in listed]
            except ET.ParseError:
                counts = "report unreadable"
        elif name == "fuzzing" and os.path.exists(os.path.join(ci, name + ".log")):
            ok, bad = fuzz_counts(os.path.join(ci, name + ".log"))
            counts = "%d targets ran clean, %d failed" % (ok, bad)
        rows.append((name, "%ss" % seconds, outcome, counts))

    print()
    print("== summary")
    width = max(len(r[0]) for r in rows)
    for name, seconds, outcome, counts in rows:
        print("   %-*s %6s  %-8s %s" % (width, name, seconds, outcome, counts))
    if skips:
        print("   skipped, with the reason each gave:")
        for stage, name, why in skips:
            print("     %s: %s: %s" % (stage, name, why))
    code = 1 if failed_stages else 0
    print("   total %dm%02ds; exit status %d%s" % (total // 60, total % 60, code,
          "" if code == 0 else " (failed: %s)" % ", ".join(failed_stages)))
    return code


if __name__ == "__main__":
    sys.exit(main())
