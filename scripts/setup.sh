#!/usr/bin/env bash
# Installs what building and testing both targets needs on Debian 12: the
# native compilers, the MinGW-w64 cross compilers for 32-bit and 64-bit
# Windows, Wine for both bitnesses (32-bit Wine with the i386 architecture),
# clang with its fuzzer and sanitizer runtimes, lld and the
# LLVM tools (the MSVC import library and the MSVC-style consumer check),
# pkg-config, CMake, GoogleTest, Google Benchmark, valgrind, nlohmann-json
# (ddtool --json), scdoc (the man pages), man-db and bash-completion (their
# tests), and Chromium with its driver and Selenium (the browser test of
# ddtool trace --html).
#
# Does nothing, quickly, when everything is there. Installing needs root:
# run as root, or as a user with sudo. The package manager's output goes to
# a log file ($VANTRELL_SETUP_LOG, default a new file in ${TMPDIR:-/tmp});
# one line per step is printed, and the log's path when a step fails.
#
#   scripts/setup.sh           everything (about 900 MB to download)
#   scripts/setup.sh --demo    only what scripts/demo.sh needs: CMake, make,
#                              MinGW-w64 and Wine (about 690 MB)
set -euo pipefail

packages=(cmake make g++-mingw-w64-i686 wine wine64 wine32:i386 nlohmann-json3-dev)
case ${1:-} in
  --demo) ;;
  "") packages+=(ninja-build g++ g++-mingw-w64-x86-64-posix clang libclang-rt-14-dev lld llvm pkg-config
        libgtest-dev googletest libbenchmark-dev valgrind
        python3-pytest mypy python3-venv python3-pip python3-setuptools
        scdoc
        man-db
        bash-completion
        chromium
        chromium-driver
        python3-selenium) ;;
  *) echo "usage: scripts/setup.sh [--demo]" >&2; exit 2 ;;
esac
# The Debian packages (scripts/package.sh, scripts/package-test.sh): their
# build dependencies and lintian (scdoc and man-db are in the list above).
[ "${1:-}" = --demo ] || packages+=(debhelper dpkg-dev lintian)

say() { printf 'setup: %s\n' "$*"; }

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
  say "everything is installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    say "missing: ${missing[*]:-(none)}$([ $need_i386 -eq 1 ] && echo ', the i386 architecture')"
    say "installing them needs root, and this user is not root and has no sudo."
    say "Run scripts/setup.sh as root (su -c scripts/setup.sh), or have an"
    say "administrator install sudo and give this user the right to use it."
    exit 1
  fi
  sudo=(sudo)
  # Passwordless sudo needs no terminal; a password is asked here, once, so
  # that its prompt is not lost in the log. Without a terminal sudo cannot
  # ask, so say what is needed instead of failing in the middle.
  if sudo -n true 2>/dev/null; then
    :
  elif [ -t 0 ]; then
    sudo -v || { say "sudo refused; run scripts/setup.sh as root instead"; exit 1; }
  else
    say "missing: ${missing[*]:-(none)}$([ $need_i386 -eq 1 ] && echo ', the i386 architecture')"
    say "installing them needs root: sudo here asks for a password, and there is"
    say "no terminal to type it at. Run scripts/setup.sh at a terminal, or as root,"
    say "or give this user passwordless sudo (NOPASSWD)."
    exit 1
  fi
fi

log=${VANTRELL_SETUP_LOG:-$(mktemp "${TMPDIR:-/tmp}/vantrell-setup.XXXXXX.log")}
: >"$log"

# step <what> <command...>: runs the command with its output in the log.
step() {
  local what=$1
  shift
  say "$what"
  printf '\n==== %s: %s\n' "$what" "$*" >>"$log"
  if ! "$@" >>"$log" 2>&1 </dev/null; then
    say "FAILED: $what"
    tail -n 15 "$log" | sed 's/^/  | /'
    say "the package manager's whole output is in $log"
    exit 1
  fi
}

if [ $need_i386 -eq 1 ]; then
  step "enabling the i386 architecture (for 32-bit Wine)" "${sudo[@]}" dpkg --add-architecture i386
fi
step "updating the package lists" "${sudo[@]}" apt-get update
step "installing ${missing[*]:-(nothing new)} and what they need" \
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${packages[@]}"
# apt's own summary of the download and the disk space.
grep -E '^(Need to get|After this operation)' "$log" | sed 's/^/setup:   /' || true
say "done (log: $log)"
