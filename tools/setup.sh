#!/usr/bin/env bash
# Installs Debian packages and builds the program into build/.
#
#   tools/setup.sh            what the build and all the tests need; builds
#                             everything in build/
#   tools/setup.sh sanitize   the same, and also build-sanitize/ (AddressSanitizer
#                             and UndefinedBehaviorSanitizer)
#   tools/setup.sh door       only what building the door and the tool needs
#                             (a compiler, cmake, make); builds those two
#   tools/setup.sh packages   only the packages of the build and all the
#                             tests; builds nothing (tools/test.sh builds)
#
# DODODE_WERROR=ON makes the builds fail on any compiler or linker warning.
#
# Packages are installed with apt-get, through sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}

door_packages=(g++ cmake make lld)  # lld lays the door out (tools/door_order.txt)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pyte python3-hypothesis nginx-light man-db clang libclang-rt-dev strace
  dpkg-dev file fakeroot lintian systemd telnet chromium esbuild node-xterm fonts-pc devscripts
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
test_packages+=(tmux)  # the terminal of the 80x24 test

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${install_options[@]}" "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)
build() {  # build DIR [CMAKE ARGUMENTS]
  local dir=$1; shift
  cmake -S . -B "$dir" -DDODODE_WERROR="${DODODE_WERROR:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$mode" in
  door)
    # Only what the two programs need, without the packages Debian merely recommends.
    install_options=(--no-install-recommends)
    install_missing "${door_packages[@]}"
    # A build/ made before, with its tests, stays as it was configured.
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ -e build/CMakeCache.txt ] || options+=(-DDODODE_TESTS=OFF)
    cmake -S . -B build "${options[@]}" >/dev/null
    cmake --build build -j "$jobs" --target dodode dodode-tool
    ;;
  packages)
    install_options=()
    install_missing "${door_packages[@]}" "${test_packages[@]}"
    ;;
  all | sanitize)
    install_options=()
    install_missing "${door_packages[@]}" "${test_packages[@]}"
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODODE_TESTS=ON
    if [ "$mode" = sanitize ]; then
      build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDODODE_SANITIZE=ON -DDODODE_TESTS=ON
    fi
    ;;
  *)
    echo "usage: tools/setup.sh [sanitize|door|packages]" >&2
    exit 2
    ;;
esac
