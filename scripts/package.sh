#!/usr/bin/env bash
# Builds the release files from the working tree:
#   deb   the Debian packages (dpkg-buildpackage -us -uc -b), into
#         <out>/debs/: libvantrell1, libvantrell-dev, vantrell-tools,
#         vantrell-sdsim, vantrell-spy, python3-vantrell
#   win   the Windows zip, <out>/vantrell-<version>-win32.zip: what
#         `cmake --install` lays out for the cross build (system/, bin/,
#         include/, lib/, share/)
#   all   both (the default)
#
#   scripts/package.sh [deb|win|all]
#
# <out> is $VANTRELL_PACKAGE_DIR, default <repo>/build-package. The build
# runs in a copy of the tree there, since dpkg-buildpackage writes into the
# source folder and puts its results beside it. Missing build dependencies
# are installed by scripts/setup.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${VANTRELL_PACKAGE_DIR:-$root/build-package}"
what="${1:-all}"
jobs="${VANTRELL_PACKAGE_JOBS:-$(nproc)}"
case $what in deb|win|all) ;; *) echo "usage: scripts/package.sh [deb|win|all]" >&2; exit 2 ;; esac

say() { printf 'package: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

# The version is project(VERSION) in CMakeLists.txt; the Debian changelog's
# newest entry must carry the same one.
version=$(sed -n 's/^project(vantrell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project(vantrell VERSION ...) in CMakeLists.txt"
deb_version=$(sed -n '1s/^vantrell (\([^)]*\)).*/\1/p' "$root/debian/changelog")
[ "$deb_version" = "$version" ] ||
  fail "debian/changelog is at $deb_version but CMakeLists.txt at $version: add a changelog entry (dch -v $version)"

# Debian's interpreter and tools, not a pyenv or other one earlier on PATH:
# the packages must build as they would on a fresh machine.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin"

# The tree as git sees it (tracked and new files, nothing ignored), so that
# build folders and local leftovers stay out of the packages.
# A tree that is not a git checkout (an unpacked archive) is copied whole,
# less its build folders.
copy_tree() { # <dest>
  rm -rf "$1"
  mkdir -p "$1"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
       tar --null -T - -cf -) | tar -C "$1" -xf -
  else
    (cd "$root" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -C "$1" -xf -
  fi
}

build_debs() {
  local src="$out/src/vantrell-$version"
  if ! command -v dpkg-checkbuilddeps >/dev/null ||
     ! (cd "$root" && dpkg-checkbuilddeps >/dev/null 2>&1); then
    say "installing the build dependencies (scripts/setup.sh)"
    "$root/scripts/setup.sh"
  fi
  (cd "$root" && dpkg-checkbuilddeps) || fail "build dependencies still missing (see above)"
  say "copying the tree to $src"
  copy_tree "$src"
  rm -f "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo
  say "dpkg-buildpackage -us -uc -b (log: $out/dpkg-buildpackage.log)"
  if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
       >"$out/dpkg-buildpackage.log" 2>&1; then
    tail -n 30 "$out/dpkg-buildpackage.log" | sed 's/^/  | /'
    fail "dpkg-buildpackage"
  fi
  rm -rf "$out/debs"
  mkdir -p "$out/debs"
  mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/debs/"
  say "built:"
  (cd "$out/debs" && ls -1 ./*.deb | sed 's|^\./|  |')
}

build_zip() {
  local build="$out/win" stage="$out/win-stage/vantrell-$version-win32"
  local zip="$out/vantrell-$version-win32.zip"
  command -v i686-w64-mingw32-g++-posix >/dev/null || "$root/scripts/setup.sh"
  say "cross build for Windows ($build)"
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DVANTRELL_TESTS=OFF -DVANTRELL_BENCH=OFF >"$out/win-build.log" 2>&1 &&
    cmake --build "$build" -j "$jobs" >>"$out/win-build.log" 2>&1 ||
    { tail -n 30 "$out/win-build.log" | sed 's/^/  | /'; fail "the cross build"; }
  rm -rf "$out/win-stage"
  cmake --install "$build" --prefix "$stage" --strip >>"$out/win-build.log" 2>&1 || fail "cmake --install"
  [ -f "$stage/lib/vantrell.lib" ] ||
    fail "no lib/vantrell.lib: llvm-dlltool is missing (scripts/setup.sh installs it)"
  rm -f "$zip"
  (cd "$out/win-stage" && cmake -E tar cf "$zip" --format=zip "vantrell-$version-win32")
  say "built: $zip"
}

mkdir -p "$out"
case $what in
  deb) build_debs ;;
  win) build_zip ;;
  all) build_debs; build_zip ;;
esac
