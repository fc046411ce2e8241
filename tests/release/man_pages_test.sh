#!/usr/bin/env bash
# The built man pages: each formats without a warning (man -l, groff -ww),
# and ddtool(1) names every command and option of ddtool --help, each
# option in its command's entry, and every exit code of the overview.
#
#   man_pages_test.sh <ddtool> <built man folder> <page>...
set -uo pipefail
ddtool=$1 dir=$2
shift 2
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for page in "$@"; do
  f=$dir/$page
  [ -s "$f" ] || { fail "$page: not built"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 timeout 30 man --warnings -E UTF-8 -l "$f" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: man -l warns: $warnings"
  warnings=$(timeout 30 groff -ww -z -man "$f" 2>&1)
  [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
  [ -z "$warnings" ] && echo "ok   $page formats without warnings"
done

# ddtool(1) as text, one entry's lines from its term line to the next.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 timeout 30 man -E UTF-8 -P cat -l "$dir/ddtool.1" 2>/dev/null | col -bx | sed "s/‐//g")
entry() { # <command>: its entry under COMMANDS
  printf '%s\n' "$text" | sed -n '/^COMMANDS$/,/^[A-Z]/p' |
    awk -v c="$1" '/^       [a-z-]/ { on = ($1 == c) } on'
}
commands=$("$ddtool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in ddtool --help"
for c in $commands; do
  body=$(entry "$c")
  if [ -z "$body" ]; then fail "ddtool(1) has no entry for \"$c\""; continue; fi
  for o in $("$ddtool" "$c" --help | grep -o -- '--[a-z]*' | sort -u | grep -vx -- '--'); do
    printf '%s\n' "$body" | grep -q -- "$o\b" || fail "ddtool(1): \"$c\" does not name $o"
  done
  echo "ok   ddtool(1) $c"
done
for o in $("$ddtool" --help | sed -n '1,/^$/p' | grep -o -- '--[a-z]*' | sort -u); do
  printf '%s\n' "$text" | sed -n '/^OPTIONS$/,/^COMMANDS$/p' | grep -q -- "$o" || fail "ddtool(1) OPTIONS lacks $o"
done
exits=$(printf '%s\n' "$text" | sed -n '/^EXIT STATUS$/,/^[A-Z]/p')
for code in $("$ddtool" --help | tr '\n' ' ' | sed 's/.*Exit codes://' | grep -oE '\b[0-9]+\b'); do
  printf '%s\n' "$exits" | grep -qE "^       $code\$" || fail "ddtool(1) EXIT STATUS lacks $code"
done
printf '%s\n' "$text" | grep -q '^ENVIRONMENT$' || fail "ddtool(1) has no ENVIRONMENT"
printf '%s\n' "$text" | grep -q '^EXAMPLES$' || fail "ddtool(1) has no EXAMPLES"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all pages pass"
