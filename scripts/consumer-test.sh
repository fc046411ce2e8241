#!/usr/bin/env bash
# Consumer test: builds the project, installs it into a staging prefix, builds
# tests/consumer against the installed package (CMake, and pkg-config on
# Linux) and runs it against the installed SDSim plug-in.
#
#   scripts/consumer-test.sh [native|win|all]      (default: all)
#
# Environment:
#   CONSUMER_DIR     work folder (default: <repo>/build-consumer)
#   NATIVE_BUILD     an existing native build tree to install from, instead
#                    of building one in CONSUMER_DIR
#   WIN_BUILD        the same for the Windows cross build
#   WINEPREFIX       Wine prefix (default: CONSUMER_DIR/win/wineprefix)
# Exit 0 when every consumer built and ran.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${CONSUMER_DIR:-$root/build-consumer}
targets=${1:-all}
jobs=$(nproc 2>/dev/null || echo 4)

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'consumer-test: FAILED: %s\n' "$*" >&2; exit 1; }
trap 'printf "consumer-test: FAILED: line %s: %s\n" "$LINENO" "$BASH_COMMAND" >&2' ERR
# need <program>: a tool a required part cannot run without.
need() { command -v "$1" >/dev/null || fail "$1 is not installed (scripts/setup.sh installs it)"; }

# The project, built (unless a tree is given) and installed into $2.
install_project() { # <target> <prefix> <given build tree or "">
  local target=$1 prefix=$2 build=$3
  local toolchain=()
  [[ $target == win ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  if [[ -z $build ]]; then
    build=$work/$target/build
    say "$target: building the project in $build"
    cmake -S "$root" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DVANTRELL_TESTS=OFF -DVANTRELL_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
  fi
  say "$target: installing into $prefix"
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
}

# A card for the consumer: an SDSim.ini naming an image in the run folder.
write_config() { # <SDA folder> <image path>
  printf '[drive 1]\nimage = %s\nuser_blocks = 256\n' "$2" >"$1/SDSim.ini"
}

run_native() {
  local dir=$work/native prefix=$work/native/prefix run=$work/native/run
  install_project native "$prefix" "${NATIVE_BUILD:-}"
  rm -rf "$run" && mkdir -p "$run"
  # The installed plug-in sits in lib/SDA beside the installed library,
  # where the library looks for it.
  write_config "$prefix/lib/SDA" "$run/card.img"

  say "native: consumer built with find_package(vantrell)"
  cmake -S "$root/tests/consumer" -B "$dir/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir/consumer" >/dev/null
  (cd "$run" && "$dir/consumer/consumer" 1)

  # A required part: without pkg-config the test fails rather than skip it.
  need pkg-config
  say "native: consumer built with pkg-config"
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vantrell)
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -o "$dir/consumer-pc" "$root/tests/consumer/consumer.c" $flags \
    -Wl,-rpath,"$prefix/lib"
  (cd "$run" && "$dir/consumer-pc" 1)
}

run_win() {
  local dir=$work/win prefix=$work/win/prefix run=$work/win/run
  need wine
  install_project win "$prefix" "${WIN_BUILD:-}"

  say "win: consumer.exe built with find_package(vantrell)"
  cmake -S "$root/tests/consumer" -B "$dir/consumer" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -Dvantrell_DIR="$prefix/lib/cmake/vantrell" >/dev/null
  cmake --build "$dir/consumer" >/dev/null

  export WINEPREFIX=${WINEPREFIX:-$dir/wineprefix} WINEARCH=win32 WINEDEBUG=-all \
    WINEDLLOVERRIDES=mscoree,mshtml=
  if [[ ! -e $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]]; then
    say "win: creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
  fi
  # The library refuses to start unless its file is in the system directory.
  cp "$prefix/bin/vantrell.dll" "$WINEPREFIX/drive_c/windows/system32/vantrell.dll"
  # The application sits beside the installed DLL and runs in a folder whose
  # SDA holds the installed plug-in.
  cp "$dir/consumer/consumer.exe" "$prefix/bin/"
  rm -rf "$run" && mkdir -p "$run/SDA"
  cp "$prefix/bin/SDA/SDSim.dll" "$run/SDA/"
  write_config "$run/SDA" card.img
  say "win: running consumer.exe under Wine"
  (cd "$run" && wine "$prefix/bin/consumer.exe" 1)
}

case $targets in
  native) run_native ;;
  win) run_win ;;
  all) run_native; run_win ;;
  *) fail "usage: scripts/consumer-test.sh [native|win|all]" ;;
esac
say "consumer test passed ($targets)"
