#!/usr/bin/env bash
# One version everywhere: project(VERSION) against ddtool --version, the
# shared object's file name, the Python package and the changelog. (The
# DLL's version resource is checked by vantrell_abi_test.)
#
#   version_agree_test.sh <project version> <ddtool> <library file> <repo root>
set -uo pipefail
version=$1 ddtool=$2 library=$3 root=$4
short=$(echo "$version" | cut -d. -f1-3)
failures=0
expect() { # <what> <want> <got>
  if [ "$2" = "$3" ]; then echo "ok   $1: $3"
  else echo "FAIL $1: \"$3\", want \"$2\""; failures=$((failures + 1)); fi
}

out=$(timeout 30 "$ddtool" --version 2>&1)
expect "ddtool --version" "ddtool $version" "$(echo "$out" | sed -n 1p)"
expect "ddtool --version, the library" "library $version (package)" "$(echo "$out" | sed -n 2p)"
expect "shared object" "libvantrell.so.$short" "$(basename "$(readlink -f "$library")")"
py=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$root/bindings/python/vantrell/_version.py")
expect "Python package" "$short" "$py"
# The package takes it from there and names it nowhere else.
expect "pyproject.toml, static version" "" "$(grep -E '^version *= *"' "$root/bindings/python/pyproject.toml")"
expect "CHANGELOG.md, newest release" "## [$short]" "$(grep -m1 -E '^## \[[0-9]' "$root/CHANGELOG.md" | cut -d' ' -f1-2)"

[ $failures -eq 0 ] || { echo "$failures disagree"; exit 1; }
