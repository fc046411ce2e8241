#!/usr/bin/env bash
# scripts/setup.sh's way to root, with a fake sudo, apt-get, dpkg,
# dpkg-query and id on PATH: nothing is installed. Cases: root; passwordless
# sudo without a terminal; sudo with a password at a terminal (under
# script(1)) and without one; sudo refusing; no sudo at all.
#
#   tests/release/setup_sudo_test.sh <repo root>
set -uo pipefail

root=${1:?usage: setup_sudo_test.sh <repo root>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# Every package missing, i386 present: the script must reach apt-get.
cat >"$bin/dpkg-query" <<'F'
#!/bin/sh
exit 1
F
cat >"$bin/dpkg" <<'F'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && { echo i386; exit 0; }
echo "dpkg $*" >>"$FAKE_LOG"
F
cat >"$bin/apt-get" <<'F'
#!/bin/sh
echo "apt-get $* as=$FAKE_AS" >>"$FAKE_LOG"
F
cat >"$bin/id" <<'F'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
F
# FAKE_SUDO: nopasswd (sudo -n works), password (needs a terminal to ask),
# refuse (the user may not use sudo).
cat >"$bin/sudo" <<'F'
#!/bin/sh
case $1 in
  -n) [ "$FAKE_SUDO" = nopasswd ] && exit 0
      echo "sudo: a password is required" >&2; exit 1 ;;
  # As reported: passwordless sudo's -v still wants a terminal.
  -v) case $FAKE_SUDO in
        nopasswd|password) [ -t 0 ] && exit 0
                  echo "sudo: a terminal is required to read the password" >&2; exit 1 ;;
        *) echo "sorry, user may not run sudo" >&2; exit 1 ;;
      esac ;;
esac
[ "$FAKE_SUDO" = refuse ] && exit 1
FAKE_AS=root exec "$@"
F
chmod +x "$bin"/*
# The same PATH without sudo, for the last case.
nosudo=$work/nosudo
mkdir -p "$nosudo"
for f in dpkg-query dpkg apt-get id; do ln -s "$bin/$f" "$nosudo/$f"; done
for t in bash env cat grep sed tail mktemp printf dirname; do
  ln -s "$(command -v $t)" "$nosudo/$t"
done

failures=0
# check <name> <expected exit> <expect apt-get: yes|no> <text the output must hold> <command...>
check() {
  local name=$1 want=$2 apt=$3 text=$4
  shift 4
  : >"$work/log"
  "$@" >"$work/out" 2>&1
  local rc=$?
  local ok=1
  [ "$rc" -eq "$want" ] || ok=0
  if [ "$apt" = yes ]; then grep -q '^apt-get .*install' "$work/log" || ok=0
  else ! grep -q '^apt-get' "$work/log" || ok=0; fi
  grep -qF -- "$text" "$work/out" || ok=0
  if [ $ok -eq 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit $rc (want $want), apt-get expected: $apt, text: \"$text\""
    sed 's/^/  out| /' "$work/out"
    sed 's/^/  log| /' "$work/log"
    failures=$((failures + 1))
  fi
}

export FAKE_LOG=$work/log VANTRELL_SETUP_LOG=$work/setup.log FAKE_AS=self
setup=$root/scripts/setup.sh

check "root, no terminal" 0 yes "done" \
  env PATH="$bin:$PATH" FAKE_UID=0 FAKE_SUDO=refuse bash "$setup" </dev/null
check "passwordless sudo, no terminal" 0 yes "done" \
  env PATH="$bin:$PATH" FAKE_UID=1000 FAKE_SUDO=nopasswd bash "$setup" </dev/null
check "sudo with a password, no terminal" 1 no "no terminal" \
  env PATH="$bin:$PATH" FAKE_UID=1000 FAKE_SUDO=password bash "$setup" </dev/null
check "sudo with a password, at a terminal" 0 yes "done" \
  env PATH="$bin:$PATH" FAKE_UID=1000 FAKE_SUDO=password \
  script -qec "bash '$setup'" /dev/null </dev/null
check "sudo refusing, at a terminal" 1 no "sudo refused" \
  env PATH="$bin:$PATH" FAKE_UID=1000 FAKE_SUDO=refuse \
  script -qec "bash '$setup'" /dev/null </dev/null
check "no sudo" 1 no "has no sudo" \
  env PATH="$nosudo" FAKE_UID=1000 bash "$setup" </dev/null
# apt-get ran as root through sudo, not as the user.
check "installs as root through sudo" 0 yes "done" \
  env PATH="$bin:$PATH" FAKE_UID=1000 FAKE_SUDO=nopasswd bash "$setup" </dev/null
grep -q 'install .* as=root' "$work/log" || { echo "FAIL apt-get did not run through sudo"; failures=$((failures + 1)); }

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
