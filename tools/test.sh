#!/usr/bin/env bash
# Builds the casino twice (normal, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh sanitize
jobs=$(nproc 2>/dev/null || echo 2)
echo "== tests: normal build"
(cd build && ctest --output-on-failure -j "$jobs")
echo "== tests: sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j "$jobs")
echo "== fuzzing: each target for a bounded time, sanitizer build"
tools/run-fuzzers.sh "${DODODE_FUZZ_SECONDS:-60}"
