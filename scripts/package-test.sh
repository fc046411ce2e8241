#!/usr/bin/env bash
# Package test: builds the Debian packages (scripts/package.sh deb), runs
# lintian over them, installs them with dpkg into a scratch root (never into
# the system) and checks there that
#   - ddtool finds SDSim in the packaged plug-in folder and lists drive 1,
#   - the spy traces it, preloaded and as the drop-in libvantrell.so.1,
#   - every installed man page renders with man -l,
#   - tests/consumer builds against the installed development package, with
#     CMake and with pkg-config, and runs against SDSim,
#   - the Python package imports and reaches drive 1.
# With --win it also makes the Windows zip (scripts/package.sh win), checks
# its layout and cross-builds tests/consumer against the unpacked folder.
# Self-contained: its own folder, ${VANTRELL_BUILD_PREFIX}-package or
# <repo>/build-test-package, so that it can run beside the other builds.
# Each step is bounded; the whole test exits non-zero on the first failure.
#
#   scripts/package-test.sh [--win]
set -euo pipefail
with_win=0
case ${1:-} in
  "") ;;
  --win) with_win=1 ;;
  *) echo "usage: scripts/package-test.sh [--win]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${VANTRELL_BUILD_PREFIX:-$root/build-test}-package"
# The whole package build (a native build of the project) may take this long.
build_limit=${VANTRELL_PACKAGE_BUILD_TIMEOUT:-900}
step_limit=60

say() { printf 'package-test: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
# bounded <seconds> <what> <command...>: fails (returns 1) when the command
# fails or outlasts its bound, saying so on the script's own output (fd 3),
# which a step's redirection does not catch.
exec 3>&1
bounded() {
  local limit=$1 what=$2 rc=0
  shift 2
  timeout --kill-after=10 "$limit" "$@" || rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    say "FAILED: $what did not finish within $limit s" >&3; return 1
  fi
  [ $rc -eq 0 ] || { say "FAILED: $what exited with $rc" >&3; return 1; }
}

export PATH="/usr/sbin:/usr/bin:/sbin:/bin"
mkdir -p "$work"
start=$SECONDS

# The library's shared objects made here (keyed by the scratch root's
# folder) are removed at the end.
"$root/scripts/shm-sweep.sh" stamp "$work/shm-stamp"
trap '"$root/scripts/shm-sweep.sh" sweep "$work/shm-stamp"' EXIT

say "building the packages"
VANTRELL_PACKAGE_DIR="$work" bounded "$build_limit" "scripts/package.sh deb" \
  "$root/scripts/package.sh" deb
built=$((SECONDS - start))
debs=("$work"/debs/*.deb)

# Until the tree has man page sources, ddtool ships without its page; that
# one tag is let through then, and only then.
suppress=()
if [ -z "$(cd "$root" && git ls-files '*.scd')" ]; then
  say "lintian: the tree has no man page sources yet: no-manual-page let through"
  suppress=(--suppress-tags no-manual-page)
fi
# Info tags count too: each tag lintian shows with -I is fixed or
# overridden with its reason in debian/*.lintian-overrides. (Its own
# --fail-on info with -I exits 2 on a clean run, so the tags are read from
# its output.)
say "lintian"
bounded 300 lintian lintian -I --fail-on error,warning "${suppress[@]}" "$work"/debs/*.changes \
  >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; exit 1; }
! grep -E '^[EWI]: ' "$work/lintian.out" || fail "lintian tags (above)"

# A scratch root with an empty dpkg database. The packages' dependencies
# (libc and the rest) are the build machine's, hence --force-depends.
scratch="$work/root"
rm -rf "$scratch"
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
: >"$scratch/var/lib/dpkg/status"
: >"$scratch/var/lib/dpkg/available"
say "installing into $scratch"
to_install=()
for d in "${debs[@]}"; do
  case $d in *-dbgsym_*) ;; *) to_install+=("$d") ;; esac
done
bounded 120 "dpkg --install" dpkg --root="$scratch" --force-not-root --force-depends \
  --log=/dev/null --install "${to_install[@]}" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; exit 1; }
for p in libvantrell1 libvantrell-dev vantrell-tools vantrell-sdsim vantrell-spy python3-vantrell; do
  dpkg --root="$scratch" --force-not-root -s "$p" 2>/dev/null | grep -qx 'Status: install ok installed' ||
    fail "$p is not installed in the scratch root"
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="$scratch/usr/lib/$multiarch"
plugins="$libdir/SDA"
[ -f "$plugins/SDSim.so" ] || fail "no SDSim.so in the packaged plug-in folder $plugins"
# Programs there find the library the way the system's loader would find it
# in /usr/lib/<triplet>; its SDA folder is then the one beside it.
export LD_LIBRARY_PATH="$libdir"
run="$work/run"
rm -rf "$run" && mkdir -p "$run"
export TMPDIR="$run"
printf '[drive 1]\nimage = %s\nuser_blocks = 256\n' "$run/card.img" >"$plugins/SDSim.ini"

say "ddtool plugins and ddtool list"
(cd "$run" && bounded $step_limit "ddtool plugins" "$scratch/usr/bin/ddtool" plugins) >"$work/plugins.out" 2>&1 ||
  { cat "$work/plugins.out"; exit 1; }
grep -q "$plugins" "$work/plugins.out" && grep -q SDSim "$work/plugins.out" ||
  { cat "$work/plugins.out"; fail "ddtool plugins does not show SDSim in $plugins"; }
(cd "$run" && bounded $step_limit "ddtool list" "$scratch/usr/bin/ddtool" list) >"$work/list.out" 2>&1 ||
  { cat "$work/list.out"; exit 1; }
grep -qx 'drive 1' "$work/list.out" ||
  { cat "$work/list.out"; fail "ddtool list shows no drive 1"; }
sed 's/^/  | /' "$work/list.out"

say "the spy, preloaded and as the drop-in from its packaged folder"
spy="$libdir/vantrell-spy"
rm -f "$work"/trace-*.log
(cd "$run" && LD_PRELOAD="$spy/libvantrell-spy.so" VANTRELL_TRACE="$work/trace-preload.log" \
   bounded $step_limit "ddtool list under the preloaded spy" "$scratch/usr/bin/ddtool" list >/dev/null)
(cd "$run" && LD_LIBRARY_PATH="$spy:$libdir" VANTRELL_REAL_LIBRARY="$libdir/libvantrell.so.1" \
   VANTRELL_TRACE="$work/trace-dropin.log" \
   bounded $step_limit "ddtool list under the drop-in spy" "$scratch/usr/bin/ddtool" list >/dev/null)
for t in preload dropin; do
  grep -q 'DDEnumSDDrive(.*= DD_OK' "$work/trace-$t.log" 2>/dev/null ||
    fail "the $t spy traced no DDEnumSDDrive call (trace: $work/trace-$t.log)"
done

say "man pages"
pages=()
while IFS= read -r -d '' f; do pages+=("$f"); done < <(find "$scratch/usr/share/man" -type f -print0 2>/dev/null)
if [ ${#pages[@]} -eq 0 ]; then
  [ -z "$(cd "$root" && git ls-files '*.scd')" ] || fail "the tree has man page sources but no page was installed"
  say "  (no man pages in the packages: the tree has no sources for them yet)"
fi
for f in "${pages[@]}"; do
  MANWIDTH=80 bounded $step_limit "man -l ${f#"$scratch"}" man -l -P cat "$f" >"$work/man.out" 2>"$work/man.err"
  [ -s "$work/man.out" ] || fail "man -l ${f#"$scratch"} printed nothing"
  ! grep -q . "$work/man.err" || { cat "$work/man.err"; fail "man -l ${f#"$scratch"} warned"; }
  say "  ${f#"$scratch"}: $(wc -l <"$work/man.out") lines"
done

say "consumer built with the installed CMake package"
consumer="$work/consumer"
rm -rf "$consumer"
bounded 120 "cmake configure of tests/consumer" cmake -S "$root/tests/consumer" -B "$consumer/cmake" \
  -DCMAKE_PREFIX_PATH="$scratch/usr" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; exit 1; }
grep -q "vantrell_DIR:PATH=$libdir/cmake/vantrell" "$consumer/cmake/CMakeCache.txt" ||
  fail "find_package(vantrell) did not find the scratch root's package"
bounded 120 "cmake build of tests/consumer" cmake --build "$consumer/cmake" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; exit 1; }
(cd "$run" && bounded $step_limit consumer "$consumer/cmake/consumer" 1)

say "consumer built with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs vantrell)
case $flags in *"$scratch"*) ;; *) fail "pkg-config gives $flags, not the scratch root's paths" ;; esac
[ "$(pkg-config --variable=plugindir vantrell)" -ef "$plugins" ] ||
  fail "pkg-config's plugindir is not $plugins"
# shellcheck disable=SC2086 # the flags are words
bounded 120 "cc with pkg-config" cc -std=c99 -Wall -o "$consumer/consumer-pc" "$root/tests/consumer/consumer.c" $flags
(cd "$run" && bounded $step_limit "consumer (pkg-config)" "$consumer/consumer-pc" 1)

say "python3-vantrell"
(cd "$run" && PYTHONPATH="$scratch/usr/lib/python3/dist-packages" bounded $step_limit "python3 -c import vantrell" \
  /usr/bin/python3 -c '
import sys, vantrell
assert vantrell.__file__.startswith(sys.argv[1]), vantrell.__file__
with vantrell.Library() as lib:
    assert 1 in lib.drives(), lib.drives()
    with lib.open(1) as h:
        print("package-test:   python: drive 1", h.media_id().hex())
' "$scratch/")

rm -f "$plugins/SDSim.ini"

if [ $with_win -eq 1 ]; then
  say "the Windows zip"
  VANTRELL_PACKAGE_DIR="$work" bounded "$build_limit" "scripts/package.sh win" \
    "$root/scripts/package.sh" win
  version=$(sed -n 's/^project(vantrell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  unpacked="$work/win-unpacked"
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$work/vantrell-$version-win32.zip")
  top="$unpacked/vantrell-$version-win32"
  for f in system/vantrell.dll system/SDA/SDSim.dll bin/ddtool.exe bin/spy/vantrell.dll \
           include/vantrell.h lib/libvantrell.dll.a lib/vantrell.lib lib/vantrell.def \
           lib/cmake/vantrell/vantrellConfig.cmake share/vantrell/mingw-i686.cmake; do
    [ -f "$top/$f" ] || fail "the zip has no $f"
  done
  [ ! -e "$top/bin/vantrell.dll" ] || fail "the zip puts a vantrell.dll beside ddtool.exe"
  say "consumer cross-built against the unpacked zip"
  bounded 120 "cmake configure of tests/consumer (Windows)" cmake -S "$root/tests/consumer" \
    -B "$consumer/win" -DCMAKE_TOOLCHAIN_FILE="$top/share/vantrell/mingw-i686.cmake" \
    -DCMAKE_PREFIX_PATH="$top" >"$work/consumer-win.log" 2>&1 ||
    { cat "$work/consumer-win.log"; exit 1; }
  bounded 120 "cmake build of tests/consumer (Windows)" cmake --build "$consumer/win" \
    >>"$work/consumer-win.log" 2>&1 || { cat "$work/consumer-win.log"; exit 1; }
  [ -f "$consumer/win/consumer.exe" ] || fail "no consumer.exe"
fi
say "passed: package build ${built} s, whole test $((SECONDS - start)) s"
