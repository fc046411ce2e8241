#!/usr/bin/env bash
# ddtool's bash completion in a real bash, against SDSim serving drives 1
# and 3: commands, each command's options (the same as its --help names),
# drives from the survey, function names after "raw", and a ddtool that
# fails or hangs (nothing offered, within the bound).
#
#   completion_test.sh <ddtool> <completion file> <SDSim plug-in>
set -uo pipefail
ddtool=$1 completion=$2 sdsim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/SDA"
cp "$sdsim" "$work/SDA/"
cat >"$work/SDA/SDSim.ini" <<'INI'
[drive 1]
image = card1.img
create = yes
user_blocks = 64
protected_blocks = 8

[drive 3]
image = card3.img
create = yes
user_blocks = 64
protected_blocks = 8
INI
cd "$work"

# complete <tool> <line>: what the completion offers at the end of line,
# sorted, on one line.
complete_at() {
  timeout 20 bash --norc --noprofile -c '
    source "$1" || exit 9
    read -ra COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$3
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _ddtool
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"
  ' _ "$completion" "$2" "$1"
}

failures=0
expect() { # <line> <want> [tool]
  local got
  got=$(complete_at "${3:-$ddtool}" "$1")
  if [ "$got" = "$2" ]; then echo "ok   \"$1\" -> $got"
  else echo "FAIL \"$1\" -> \"$got\", want \"$2\""; failures=$((failures + 1)); fi
}

commands=$("$ddtool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z]*\) .*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$commands" ] || { echo "FAIL no commands in ddtool --help"; exit 1; }
expect "ddtool " "$(printf '%s\n' $commands --help --version | sort | tr '\n' ' ' | sed 's/ $//')"
expect "ddtool lo" "lock locks"
expect "ddtool help w" "watch write"
for drive_command in check identify read write erase lock; do
  expect "ddtool $drive_command " "1 3"
done
expect "ddtool raw --drive " "1 3"
expect "ddtool raw DDSec" "DDSecureErase DDSecureIdentify DDSecureRead DDSecureWrite"
expect "ddtool raw --drive 1 DDGetM" "DDGetMID"
expect "ddtool raw DDSysInit , DDEnum" "DDEnumSDDrive"
expect "ddtool lock 1 --seconds " ""
expect "ddtool read 1 SDA/SDSim.i" "SDA/SDSim.ini"
expect "ddtool read --start 4 " "1 3"

# Each command's options are those its --help names.
for c in $commands; do
  want=$("$ddtool" "$c" --help | grep -o -- '--[a-z]*' | sort -u | grep -vx -- '--' ; echo --help)
  want=$(printf '%s\n' $want | sort -u | tr '\n' ' ' | sed 's/ $//')
  expect "ddtool $c --" "$want"
done

# A ddtool that fails, or hangs, offers no drives, and the hang is cut short.
printf '#!/bin/sh\nexit 1\n' >"$work/failing"
printf '#!/bin/sh\nexec sleep 60\n' >"$work/hanging"
chmod +x "$work/failing" "$work/hanging"
expect "ddtool check " "" "$work/failing"
start=$(date +%s)
expect "ddtool check " "" "$work/hanging"
took=$(($(date +%s) - start))
if [ $took -le 10 ]; then echo "ok   a hanging ddtool cut short after ${took}s"
else echo "FAIL a hanging ddtool held the completion ${took}s"; failures=$((failures + 1)); fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
