#!/usr/bin/env bash
# The benchmark of the door: builds an optimised copy (build-bench/) and
# prints, side by side with a bare program that only draws the same screen
# and echoes keys (linked against the shared C library, and static as the
# door is), what a sysop cares about, for 1, 8, 32 and 128 of each running
# at once, each figure as a ratio to both and whether it meets the door's
# target; then the caller's link measured on its own; then the time from
# the caller's hang-up to the door's exit (START_RUNS runs of each place);
# then the sysop tool reading a generated book of 10 and 100 MB.
#
#   bench/run.sh [IDLE_SECONDS] [START_RUNS]      (defaults 5 and 20)
#
# The build directory is build-bench, or BENCH_BUILD_DIR when set.
# DODODE_BENCH_DOOR=PATH measures another door binary against the same bare
# program (an older build, for a before and after in one run). The count of
# write calls needs strace. DODODE_BENCH_TOOL=PATH does the same for the
# sysop tool.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDODODE_BENCH=ON -DDODODE_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target dodode dodode-tool bare_door bare_door_static door_bench link_bench log_bench hangup_bench >/dev/null
ulimit -n 4096 2>/dev/null || true
# The size of what every node maps: the file, and its parts as the
# linker laid them out (bss is address space only until it is written).
echo "== the door binary (bytes)"
for door in "$dir"/dodode ${DODODE_BENCH_DOOR:+"$DODODE_BENCH_DOOR"}; do
  printf '%s: file %s\n' "$door" "$(stat -c %s "$door")"
  size "$door" | tail -n 1 | awk '{ printf "  text %s, data %s, bss %s\n", $1, $2, $3 }'
done
echo
echo "== the door and the bare program, as a BBS runs them (figures per program unless said)"
"$dir"/door_bench "$@"
echo
echo "== the caller's link alone, in one process"
"$dir"/link_bench "${1:-5}"
echo
echo "== from the caller's hang-up to the door's exit"
"$dir"/hangup_bench "${2:-20}"
echo
echo "== dodode-tool log and stats on a generated book (peak resident memory from wait4)"
"$dir"/log_bench
