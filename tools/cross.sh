#!/usr/bin/env bash
# Cross-builds the door and the tool for the Raspberry Pi's Debian
# architectures with Debian's cross toolchains, each into build-<arch>/ with
# its package build-<arch>/dodode_<version>_<arch>.deb; then runs the
# end-to-end tests that drive the programs (visits, the bank, the games,
# the telnet launcher) against the arm64 build under qemu-user.
#
#   tools/cross.sh [build|test] [ARCH...]    ARCH: arm64, armhf (default both)
#
# build only builds and packages, test only runs the tests (of a build made
# before); without either it does both. DODODE_WERROR=ON fails the builds on
# any warning.
#
# Needs g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf, dpkg-dev, file and
# qemu-user (tools/setup.sh installs them), and the native build in build/
# for the tests themselves. binfmt_misc is not needed: the wrappers call
# qemu-aarch64 with the cross toolchain's libraries (-L).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
steps="build test"
case "${1:-}" in build | test) steps=$1; shift ;; esac
[ $# -gt 0 ] || set -- arm64 armhf

for arch in "$@"; do
  case " $steps " in *" build "*) ;; *) break ;; esac
  echo "== cross build: $arch"
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="packaging/toolchain-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODODE_TESTS=OFF -DDODODE_WERROR="${DODODE_WERROR:-OFF}" >/dev/null
  cmake --build "build-$arch" -j "$jobs" --target dodode dodode-tool | { grep -v '^\[ *[0-9]*%\]' || true; }
  (cd "build-$arch" && cpack >/dev/null)
  deb=$(ls "build-$arch"/dodode_*_"$arch".deb)
  echo "   $deb: Architecture $(dpkg-deb -f "$deb" Architecture); $(dpkg-deb -f "$deb" Depends)"
  for program in dodode dodode-tool; do
    echo "   $program: $(file -b "build-$arch/$program" | cut -d, -f1-2)"
  done
done

case " $steps " in *" test "*) ;; *) exit 0 ;; esac
case " $* " in *" arm64 "*) ;; *) exit 0 ;; esac
echo "== end-to-end tests: the arm64 build under qemu-user"
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)
[ -n "$qemu" ] || { echo "cross: qemu-aarch64 is needed (Debian package qemu-user)" >&2; exit 1; }
[ -x build/dodode_tests ] || { echo "cross: build the tests in build/ first (tools/setup.sh)" >&2; exit 1; }
wrappers=$PWD/build-arm64/qemu
mkdir -p "$wrappers"
for program in dodode dodode-tool; do
  # exec: the emulator becomes the door's own process, with its PID and signals.
  printf '#!/bin/sh\nexec %s -L /usr/aarch64-linux-gnu %s "$@"\n' "$qemu" "$PWD/build-arm64/$program" >"$wrappers/$program"
  chmod +x "$wrappers/$program"
done
export DODODE_TEST_DOOR=$wrappers/dodode DODODE_TEST_TOOL=$wrappers/dodode-tool
# They mostly wait, under the emulator too: the test program's cases in
# four shards and the scripts, all at once, each into a log of its own;
# the logs are shown in order once all have ended.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
runs=() pids=()
shards=4
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i build/dodode_tests --gtest_brief=1 \
    --gtest_filter='VisitEndToEnd.*:GamesEndToEnd.*:BookE2E.*:CallerTerminal*:HangUpE2E.*:DropFile*' \
    >"$logs/shard-$i" 2>&1 &
  runs+=("shard-$i") pids+=($!)
done
for script in local_visit_test slot_animation_test telnet_launcher_test telnet_launcher_nodes_test; do
  /usr/bin/python3 "tests/$script.py" "$DODODE_TEST_DOOR" "$DODODE_TEST_TOOL" >"$logs/$script" 2>&1 &
  runs+=("$script") pids+=($!)
done
status=0
for i in "${!runs[@]}"; do
  code=0
  wait "${pids[$i]}" || code=$?
  echo "-- ${runs[$i]}: exit status $code"
  cat "$logs/${runs[$i]}"
  [ "$code" = 0 ] || status=1
done
exit $status
