#!/usr/bin/env bash
# Builds the casino and runs every test, in stages, and ends with a summary
# of the stages: each one's time, its tests passed, failed and skipped, and
# the exit status (0 only when every stage passed).
#
#   normal        the normal build (warnings are errors) and its tests; the
#                 hardening check of its programs (tests/hardening_test.py)
#                 and systemd-analyze security of the launcher's unit
#   sanitize      a build with AddressSanitizer and UndefinedBehaviorSanitizer
#   clang         a clang build whose char is unsigned (as on ARM)
#   cross         the arm64 and armhf builds and packages, and the end-to-end
#                 tests against the arm64 build under qemu-user
#   fuzz          the fuzz targets, all at once for DODODE_FUZZ_SECONDS
#                 (default 60), in a clang build with both sanitizers
#
# The tests mostly wait (pauses, timeouts, other processes), so ctest runs
# more of them at once than there are cores (DODODE_TEST_JOBS to choose),
# and while they wait the builds of the later stages go on beside them at a
# lower priority. Each stage's output is kept in build-ci/STAGE.log; a
# failed stage's is shown at the end, before the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
export DODODE_WERROR=ON
tools/setup.sh packages

cores=$(nproc 2>/dev/null || echo 2)
# At least 8 tests at once, twice the cores on a bigger machine, and no more
# than memory allows: a sanitizer build's test with its doors takes up to
# about 256 MB.
mem_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 4096)
test_jobs=$(( cores * 2 > 8 ? cores * 2 : 8 ))
(( test_jobs <= mem_mb / 256 )) || test_jobs=$(( mem_mb / 256 > 1 ? mem_mb / 256 : 1 ))
test_jobs=${DODODE_TEST_JOBS:-$test_jobs}
fuzz_seconds=${DODODE_FUZZ_SECONDS:-60}
ci=$PWD/build-ci
rm -rf "$ci"
mkdir -p "$ci"
echo "== $cores cores, ${mem_mb} MB free: $test_jobs tests at once; logs in build-ci/"

# build_tree DIR CMAKE_ARGUMENTS...: configures and builds a tree; its output,
# less the progress lines, is the stage's log.
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DDODODE_WERROR=ON "$@" 2>&1 | { grep -v '^-- ' || true; } || return 1
  cmake --build "$dir" -j "$cores" 2>&1 | { grep -v '^\[ *[0-9]*%\]' || true; }
}

# warning_free COMMAND...: a build that must say nothing of a warning (the
# compiler's, the linker's, CMake's): a line in its log that does fails it.
warning_free() {
  "$@" || return 1
  if grep -qi 'warning' "$ci/$stage_name.log"; then
    echo "build: warnings in a build that must have none (above)"
    return 1
  fi
}

# run_tests DIR [CTEST_ARGUMENTS...]: the tree's tests, with a JUnit report
# that the summary counts.
run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --output-junit "$ci/$stage_name.xml" "$@")
}

# stage NAME COMMAND...: runs the command with its output in build-ci/NAME.log
# and its outcome in build-ci/NAME.result ("SECONDS STATUS"; a command that
# could not run here exits 77, STATUS "skipped").
stage() {
  stage_name=$1; shift
  local start=$SECONDS status=0 outcome
  "$@" >"$ci/$stage_name.log" 2>&1 </dev/null || status=$?
  case $status in
    0) outcome=passed ;;
    77) outcome=skipped; status=skipped ;;
    *) outcome="FAILED ($status)" ;;
  esac
  echo "$(( SECONDS - start )) $status" >"$ci/$stage_name.result"
  echo "== $stage_name: $outcome in $(( SECONDS - start ))s"
  [ "$status" = 0 ]
}

# after STAGE: waits for another lane's stage; false when it failed.
after() {
  while [ ! -e "$ci/$1.result" ]; do sleep 1; done
  [ "$(cut -d' ' -f2 "$ci/$1.result")" = 0 ]
}

# A stage left out because one it needs failed.
not_run() {  # not_run NAME NEEDED
  echo "0 not-run:$2" >"$ci/$1.result"
  echo "== $1: not run, $2 failed"
}

# sanitized COMMAND...: with the sanitizers' options for a test run.
sanitized() (
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  "$@"
)

# The tests' lane: mostly waiting.
test_lane() {
  if after normal-build; then
    stage normal-tests run_tests build || true
    stage hardening /usr/bin/python3 tests/hardening_test.py build/dodode build/dodode-tool || true
    stage unit-exposure bash -c 'systemd-analyze security --offline=true packaging/dodode-telnetd.service | tail -n 1' || true
  else
    for s in normal-tests hardening unit-exposure; do not_run $s normal-build; done
  fi
  if after sanitize-build; then stage sanitize-tests sanitized run_tests build-sanitize || true
  else not_run sanitize-tests sanitize-build; fi
  if after clang-build; then stage clang-tests run_tests build-clang || true
  else not_run clang-tests clang-build; fi
}

# The arm64 build's end-to-end tests, beside the others: they need the
# normal build's test program and the cross build.
cross_lane() {
  if after cross-build && after normal-build; then stage cross-tests tools/cross.sh test arm64 || true
  else not_run cross-tests cross-build; fi
}

# The builds' lane: the processors' work, after the tests' in priority.
build_lane() {
  stage sanitize-build warning_free build_tree build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDODODE_SANITIZE=ON -DDODODE_TESTS=ON || true
  # Without debugging information: a sixth of the tree's compile time, and
  # nobody steps through this tree's code.
  stage clang-build warning_free build_tree build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODODE_TESTS=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_FLAGS=-funsigned-char \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" || true
  stage cross-build warning_free tools/cross.sh build arm64 armhf || true
  stage fuzz-build warning_free tools/run-fuzzers.sh 0 || true
  if after fuzz-build; then stage fuzzing tools/run-fuzzers.sh "$fuzz_seconds" || true
  else not_run fuzzing fuzz-build; fi
}

start=$SECONDS
stage normal-build warning_free build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODODE_TESTS=ON || true
test_lane &
lanes=($!)
cross_lane &
lanes+=($!)
(renice -n 10 -p $BASHPID >/dev/null; build_lane) &
lanes+=($!)
wait "${lanes[@]}"

# The summary: a failed stage's log first, then a line for every stage.
order=(normal-build normal-tests hardening unit-exposure sanitize-build sanitize-tests clang-build clang-tests
  cross-build cross-tests fuzz-build fuzzing)
for s in "${order[@]}"; do
  result=$(cat "$ci/$s.result" 2>/dev/null || echo "0 missing")
  if [ "${result#* }" != 0 ] && [ "${result#* }" != skipped ] && [ -e "$ci/$s.log" ]; then
    echo
    echo "== $s failed; the end of build-ci/$s.log:"
    tail -n 60 "$ci/$s.log"
  fi
done
exec /usr/bin/python3 tools/ci_summary.py "$ci" $(( SECONDS - start )) "${order[@]}"
