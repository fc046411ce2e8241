#!/usr/bin/env bash
# Installs what building and testing both targets needs on Debian 12: the
# native compilers, the MinGW-w64 cross compiler, 32-bit Wine (with the i386
# architecture), clang with its fuzzer and sanitizer runtimes, CMake,
# GoogleTest, Google Benchmark, valgrind and nlohmann-json (ddtool --json).
# Does nothing, quickly, when everything is there. Uses sudo only when not
# run as root.
set -euo pipefail

packages=(
  cmake ninja-build make g++ clang libclang-rt-14-dev
  g++-mingw-w64-i686
  wine wine64 wine32:i386
  libgtest-dev googletest libbenchmark-dev valgrind
  nlohmann-json3-dev
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
  echo "setup: everything is installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

if [ $need_i386 -eq 1 ]; then
  echo "setup: enabling the i386 architecture (for 32-bit Wine)"
  $sudo dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]:-(architecture only)}"
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
echo "setup: done"
