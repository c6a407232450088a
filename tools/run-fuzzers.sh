#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs them all at once for a bounded
# time.
#
#   tools/run-fuzzers.sh [SECONDS] [BUILD_DIR]
#
# SECONDS on the clock (default 60; 0 builds and seeds only); BUILD_DIR
# default build-fuzz. Each target keeps its corpus in BUILD_DIR/corpus/<target>,
# so later runs go on from what earlier ones found. A crash leaves its input
# in BUILD_DIR (crash-*, leak-*, timeout-*) and makes the script fail.
# DODODE_WERROR=ON fails the build on any warning.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=${2:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

command -v clang++ >/dev/null || { echo "run-fuzzers: clang++ is needed (Debian package clang)" >&2; exit 1; }
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DDODODE_SANITIZE=ON \
  -DDODODE_FUZZ=ON -DDODODE_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DDODODE_WERROR="${DODODE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$jobs" | { grep -v '^\[ *[0-9]*%\]' || true; }

# A few valid inputs to start from, so the fuzzer need not find the shapes
# of the files by itself.
seed() {  # seed TARGET NAME: the bytes on standard input
  mkdir -p "$dir/corpus/$1"
  cat >"$dir/corpus/$1/seed-$2"
}
zeros() { head -c "$1" /dev/zero; }
{
  zeros 1024
  printf '\041%s' "The Zevadi'z Uzedov Erivuvad Ezar"; zeros 222
  printf '\240\206\001\000'
  printf '\013%s' "No one yet!"; zeros 244
} | seed casino_config_fuzz default
printf '4\r\n3\r\nNO\r\n\r\n\r\nSysop Sam\r\n\r\n\r\n2\r\n38400\r\n\r\n' | seed drop_file_fuzz remote
printf '0\n1\nYES\n\n\nLocal Lou\n\n\n0\n115200\n\n\032ignored' | seed drop_file_fuzz local
for n in 12 +12 ' 12' -12 '$1F' '-$80000000' 2147483647 -2147483648 2147483648 '12 ' '1a'; do
  printf '%s' "$n" | seed number_fuzz "$(printf '%s' "$n" | od -An -tx1 | tr -d ' \n')"
done
printf '|15Hello |04^3world\033[2J\033[10;20H\033[1;31m|16|23\033[255D\033[K' | seed door_write_fuzz colours
# What the tests' callers send: a telnet client's negotiation and window
# size, a name with an FFh doubled, Enter as CR LF and CR NUL; the keys of
# the games' end-to-end visit; the cursor and function keys of the
# terminals the door knows, a lone ESC, DEL.
iac_hello='\377\373\030\377\373\037\377\372\037\000\120\000\031\377\360\377\372\030\000ANSI\377\360'
printf "\001${iac_hello}Eve\r\n\033[2J\032X\377\377\r\000" | seed telnet_filter_fuzz telnet
printf '\000Eve\r\n6\r\000\377' | seed telnet_filter_fuzz plain
visit='6\rD\b500\rW\b100\rW\b9999999\rQ1\r\b25\rSSS23\b\b7\rSSS1\b\b100\rSSL4\r10\rs4\r25\rhs4\r9000\r4\r\r5\r'
printf "\000$visit" | seed caller_keys_fuzz visit-keys
printf "\002$visit" | seed caller_keys_fuzz visit-lines
printf "\001${iac_hello}$visit" | seed caller_keys_fuzz visit-telnet
printf '\000\033[A\033[B\033OP\033[[A\033[1;5C\033[15~\033\033x\177\033(B\r' | seed caller_keys_fuzz terminal-keys
# The book of a real visit: the door itself plays the games' visit on a
# demo game's record 2 (the first 250 ms of input are dropped, so the keys
# wait), and its DODODE.LOG is the seed, the older file empty.
book_game=$(mktemp -d)
"$dir/dodode-tool" demo "$book_game/g" >/dev/null
printf '1\r\n3\r\nNO\r\n\r\n\r\nSysop Sam\r\n\r\n\r\n1\r\n38400\r\n\r\n' >"$book_game/g/INFO.1"
{ sleep 0.5; printf "$visit"; sleep 6; } | DODODE_LINK=stdio timeout 20 "$dir/dodode" "$book_game/g" 1 >/dev/null 2>&1 || true
{ printf '\000\000'; cat "$book_game/g/DODODE.LOG" 2>/dev/null; } | seed book_line_fuzz visit
rm -rf "$book_game"

[ "$seconds" -gt 0 ] || exit 0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
targets=()
for target in "$dir"/*_fuzz; do
  [ -x "$target" ] && targets+=("$(basename "$target")")
done
# All at once: a target runs for SECONDS on the clock whatever the others
# do, so the run takes SECONDS however many there are. Each may take its
# share of half the memory there is, 2 GB at most.
mem_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 4096)
rss_mb=$(( mem_mb / 2 / ${#targets[@]} ))
(( rss_mb <= 2048 )) || rss_mb=2048
(( rss_mb >= 256 )) || rss_mb=256
echo "== fuzzing ${#targets[@]} targets at once for ${seconds}s, at most ${rss_mb} MB each"
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$name"
  (cd "$dir" && exec "./$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss_mb" -max_len=8192 \
     -len_control=20 -print_final_stats=1 "corpus/$name" 2>"$name.log") &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "   $name: ok, $(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$name.log") runs," \
      "$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/$name.log") MB at most"
  else
    echo "run-fuzzers: $name failed; see $dir/$name.log and $dir/crash-*" >&2
    tail -40 "$dir/$name.log" >&2
    status=1
  fi
done
exit $status
