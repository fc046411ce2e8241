#!/usr/bin/env bash
# Consumer test: builds the project, installs it into a staging prefix, builds
# tests/consumer against the installed package (CMake, and pkg-config on
# Linux; on Windows the CMake package under the installed toolchain file,
# MinGW's gcc with the import library and with one made from vantrell.def,
# and clang-cl with lld-link against the MSVC import library vantrell.lib)
# and runs each against the installed SDSim plug-in. Windows is tested in
# both bitnesses: win (32-bit x86, a 32-bit Wine prefix) and win64 (x86-64,
# a 64-bit prefix). Every part is required: a missing tool fails the test.
#
#   scripts/consumer-test.sh [native|win|win64|all]      (default: all)
#
# Environment:
#   CONSUMER_DIR     work folder (default: <repo>/build-consumer)
#   NATIVE_BUILD     an existing native build tree to install from, instead
#                    of building one in CONSUMER_DIR
#   WIN_BUILD        the same for the 32-bit Windows cross build
#   WIN64_BUILD      the same for the 64-bit Windows cross build
#   WINEPREFIX       Wine prefix of win (default: CONSUMER_DIR/win/wineprefix)
#   WIN64_WINEPREFIX Wine prefix of win64 (default: CONSUMER_DIR/win64/wineprefix)
# Exit 0 when every consumer built and ran.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${CONSUMER_DIR:-$root/build-consumer}
targets=${1:-all}
jobs=$(nproc 2>/dev/null || echo 4)

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'consumer-test: FAILED: %s\n' "$*" >&2; exit 1; }
trap 'printf "consumer-test: FAILED: line %s: %s\n" "$LINENO" "$BASH_COMMAND" >&2' ERR
# The installed library's shared objects in /dev/shm go when the test ends.
mkdir -p "$work"
sh "$root/scripts/shm-sweep.sh" stamp "$work/shm-sweep.stamp"
trap 'sh "$root/scripts/shm-sweep.sh" sweep "$work/shm-sweep.stamp"' EXIT
# need <program>: a tool a required part cannot run without.
need() { command -v "$1" >/dev/null || fail "$1 is not installed (scripts/setup.sh installs it)"; }

# The project, built (unless a tree is given) and installed into $2.
install_project() { # <target> <prefix> <given build tree or "">
  local target=$1 prefix=$2 build=$3
  local toolchain=()
  [[ $target == win ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  [[ $target == win64 ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake")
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
  [[ -L $prefix/lib/libvantrell.so && -L $prefix/lib/libvantrell.so.1 ]] ||
    fail "the install lacks the links libvantrell.so and libvantrell.so.1"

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

# run_exe <label> <exe> [args]: runs a Windows program under Wine in the run
# folder and fails with its exit code.
run_exe() {
  local label=$1
  shift
  say "$target: running $label under Wine"
  local rc=0
  (cd "$run" && wine "$@") || rc=$?
  [[ $rc -eq 0 ]] || fail "$label exited with $rc"
}

# run_win <win|win64>: the Windows consumers of one bitness.
run_win() {
  local target=$1
  local dir=$work/$target prefix=$work/$target/prefix run=$work/$target/run
  local triple=i686-w64-mingw32 toolchain=mingw-i686.cmake msvc_target=i686-pc-windows-msvc
  local arch=win32 given=${WIN_BUILD:-} wineprefix=${WINEPREFIX:-$dir/wineprefix}
  if [[ $target == win64 ]]; then
    triple=x86_64-w64-mingw32 toolchain=mingw-x86_64.cmake msvc_target=x86_64-pc-windows-msvc
    arch=win64 given=${WIN64_BUILD:-} wineprefix=${WIN64_WINEPREFIX:-$dir/wineprefix}
  fi
  need wine
  need $triple-gcc-posix
  install_project $target "$prefix" "$given"
  # The layout that keeps one copy of the DLL per machine: the DLL and the
  # plug-ins under system/, the tools in bin/ with no DLL beside them.
  [[ -f $prefix/system/vantrell.dll && -f $prefix/system/SDA/SDSim.dll ]] ||
    fail "the install has no system/vantrell.dll and system/SDA/SDSim.dll"
  [[ ! -e $prefix/bin/vantrell.dll ]] || fail "the install puts a vantrell.dll beside the tools in bin/"

  say "$target: consumer.exe built with find_package(vantrell), CMAKE_PREFIX_PATH and the installed toolchain file"
  [[ -f $prefix/share/vantrell/$toolchain ]] || fail "the install has no share/vantrell/$toolchain"
  cmake -S "$root/tests/consumer" -B "$dir/consumer" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/share/vantrell/$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir/consumer" >/dev/null

  say "$target: consumer built by MinGW's gcc with the import library libvantrell.dll.a"
  local gcc=($triple-gcc-posix -std=c99 -Wall -static-libgcc -I"$prefix/include")
  "${gcc[@]}" -o "$dir/consumer-mingw.exe" "$root/tests/consumer/consumer.c" -L"$prefix/lib" -lvantrell

  say "$target: consumer built by MinGW's gcc with an import library made from vantrell.def"
  $triple-dlltool -d "$prefix/lib/vantrell.def" -l "$dir/libvantrell-from-def.a"
  "${gcc[@]}" -o "$dir/consumer-def.exe" "$root/tests/consumer/consumer.c" "$dir/libvantrell-from-def.a"

  say "$target: msvc_consumer.exe built MSVC-style (clang-cl, lld-link, vantrell.lib, no C runtime)"
  # clang-cl is clang in its cl driver mode; the clang package alone has no
  # clang-cl link.
  need clang
  need lld-link
  local clang_cl=(clang --driver-mode=cl)
  command -v clang-cl >/dev/null && clang_cl=(clang-cl)
  [[ -f $prefix/lib/vantrell.lib ]] || fail "the install has no lib/vantrell.lib (llvm-dlltool missing at build time?)"
  # "--" before the source: clang-cl reads a leading "/" as an option.
  "${clang_cl[@]}" --target=$msvc_target /nologo /c /Od /GS- /Zl /W4 -I "$prefix/include" \
    /Fo"$dir/msvc_consumer.obj" -- "$root/tests/consumer/msvc_consumer.c"
  lld-link /nologo /entry:consumer_main /subsystem:console /nodefaultlib \
    /out:"$dir/msvc_consumer.exe" "$dir/msvc_consumer.obj" "$prefix/lib/vantrell.lib"

  # In a subshell: the two bitnesses' prefixes do not mix.
  (
  export WINEPREFIX=$wineprefix WINEARCH=$arch WINEDEBUG=-all \
    WINEDLLOVERRIDES=mscoree,mshtml=
  if [[ ! -e $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]]; then
    say "$target: creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
  fi
  # No crash debugger, as in the test suite's Wine session: Wine's default
  # (winedbg --auto) can end a crashed program with exit code 0.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 </dev/null || fail "cannot turn off Wine's crash debugger"
  # Deployed as on Windows: the one copy of the DLL in the system directory
  # (system32 is a 32-bit prefix's and a 64-bit prefix's 64-bit one), the
  # programs in folders of their own. They run in a folder whose SDA
  # holds the installed plug-in.
  cp "$prefix/system/vantrell.dll" "$WINEPREFIX/drive_c/windows/system32/vantrell.dll"
  rm -rf "$run" && mkdir -p "$run/SDA"
  cp "$prefix/system/SDA/SDSim.dll" "$run/SDA/"
  write_config "$run/SDA" card.img
  run_exe consumer.exe "$dir/consumer/consumer.exe" 1
  run_exe "consumer (MinGW, libvantrell.dll.a)" "$dir/consumer-mingw.exe" 1
  run_exe "consumer (MinGW, import library from vantrell.def)" "$dir/consumer-def.exe" 1
  run_exe "msvc_consumer.exe (exit code 0: every step worked)" "$dir/msvc_consumer.exe"
  )
}

case $targets in
  native) run_native ;;
  win|win64) run_win "$targets" ;;
  all) run_native; run_win win; run_win win64 ;;
  *) fail "usage: scripts/consumer-test.sh [native|win|win64|all]" ;;
esac
say "consumer test passed ($targets)"
