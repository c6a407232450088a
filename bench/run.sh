#!/usr/bin/env bash
# The benchmark of the door: builds an optimised copy (build-bench/) and
# prints the table of what a sysop cares about, for 1, 8 and 32 doors
# running at once, then the caller's link measured on its own.
#
#   bench/run.sh [IDLE_SECONDS] [START_RUNS]      (defaults 10 and 20)
#
# The build directory is build-bench, or BENCH_BUILD_DIR when set. The count
# of write calls needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDODODE_BENCH=ON -DDODODE_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target dodode door_bench link_bench >/dev/null
echo "== the door, as a BBS runs it (figures per door)"
"$dir"/door_bench "$@"
echo
echo "== the caller's link alone, in one process"
"$dir"/link_bench "${1:-10}"
