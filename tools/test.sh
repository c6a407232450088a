#!/usr/bin/env bash
# Builds the casino and runs every test: in the normal build, in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and in a build whose
# char is unsigned (as on ARM); shows hardening-check's findings; cross-builds
# the arm64 and armhf packages and runs the end-to-end tests against the
# arm64 build under qemu-user; then fuzzes each target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh sanitize
jobs=$(nproc 2>/dev/null || echo 2)
echo "== tests: normal build"
(cd build && ctest --output-on-failure -j "$jobs")
echo "== hardening: the normal build's programs (the static door and control-flow protection: see tests/hardening_test.py)"
/usr/bin/python3 tests/hardening_test.py build/dodode build/dodode-tool
echo "== systemd-analyze security: the launcher's unit"
systemd-analyze security --offline=true packaging/dodode-telnetd.service | tail -n 1
echo "== tests: sanitizer build"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-sanitize && ctest --output-on-failure -j "$jobs"
)
echo "== tests: char unsigned, as on ARM"
cmake -S . -B build-unsigned-char -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODODE_TESTS=ON \
  -DCMAKE_CXX_FLAGS=-funsigned-char >/dev/null
cmake --build build-unsigned-char -j "$jobs" >/dev/null
(cd build-unsigned-char && ctest --output-on-failure -j "$jobs")
tools/cross.sh arm64 armhf
echo "== fuzzing: each target for a bounded time, sanitizer build"
tools/run-fuzzers.sh "${DODODE_FUZZ_SECONDS:-60}"
