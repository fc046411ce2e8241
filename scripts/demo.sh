#!/usr/bin/env bash
# The demo. On a fresh Debian 12 machine: installs what the build needs
# (scripts/setup.sh), builds the Windows target, and under Wine, with the
# simulated card plug-in SDSim in place, uses ddtool to list the drives, write
# a file to the card and read it back, and show a second process refused
# while a first one holds the drive lock, with ddtool watch printing the lock
# taken and released; then traces such a contention with the spy and writes
# its timeline page (demo/timeline.html).
#
#   scripts/demo.sh
#
# Environment: DEMO_BUILD, the build folder (default <repo>/build-demo-win).
# Exit 0 when every step showed what it should.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DEMO_BUILD:-$root/build-demo-win}
demo=$build/demo
jobs=$(nproc 2>/dev/null || echo 4)

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

# ---- 1. Tools ---------------------------------------------------------------
if [[ -x $root/scripts/setup.sh ]]; then
  step "Setting up the machine (scripts/setup.sh --demo)"
  "$root/scripts/setup.sh" --demo
else
  step "scripts/setup.sh not found: using the tools already installed"
fi
for tool in cmake i686-w64-mingw32-g++-posix wine wineboot; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/setup.sh installs it"
done

# ---- 2. Build -----------------------------------------------------------------
step "Building the Windows target: vantrell.dll, SDSim.dll, ddtool.exe, the spy"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVANTRELL_TESTS=OFF -DVANTRELL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target vantrell SDSim ddtool vantrell_spy >/dev/null
ls -l "$build/bin/vantrell.dll" "$build/plugins/SDSim.dll" "$build/bin/ddtool.exe" "$build/spy/vantrell.dll"

# ---- 3. Wine and the plug-in -------------------------------------------------------
step "Preparing Wine and putting SDSim in place"
export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [[ ! -e $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]]; then
  echo "creating the Wine prefix $WINEPREFIX (once)"
  wineboot -i >"$build/wineboot.log" 2>&1 </dev/null
fi
# As README.md's "Deploying on Windows" says: the library goes into the
# system directory only, and the programs sit where no vantrell.dll is beside
# them, so that every one of them loads that copy and shares its section.
cp "$build/bin/vantrell.dll" "$WINEPREFIX/drive_c/windows/system32/vantrell.dll"
rm -rf "$demo" && mkdir -p "$demo/SDA" "$demo/tools"
cp "$build/bin/ddtool.exe" "$demo/tools/"
cp "$build/plugins/SDSim.dll" "$demo/SDA/"
cat >"$demo/SDA/SDSim.ini" <<'INI'
# One simulated 8 MiB card in drive 1, made fresh when the demo starts.
[drive 1]
image = card1.img
user_blocks = 16384
INI
echo "$demo/SDA: $(ls "$demo/SDA" | tr '\n' ' ')"

ddtool() { (cd "$demo" && wine "$demo/tools/ddtool.exe" "$@"); }

show "ddtool --version"
version=$(ddtool --version 2>&1)
echo "$version"
if grep -q "warning" <<<"$version"; then fail "ddtool does not load the system directory's vantrell.dll"; fi

# ---- 4. What the library finds ----------------------------------------------------------
step "The plug-ins the library finds, and the drives they claim"
show "ddtool plugins"
ddtool plugins

step "The drives, as an application sees them"
show "ddtool list"
ddtool list

# ---- 5. A file through the card -------------------------------------------------------------
step "Writing a file to the card and reading it back"
head -c 1000000 /dev/urandom >"$demo/photo.bin"
show "ddtool write 1 photo.bin"
ddtool write 1 photo.bin
show "ddtool read 1 back.bin --bytes 1000000"
ddtool read 1 back.bin --bytes 1000000
if cmp -s "$demo/photo.bin" "$demo/back.bin"; then
  echo "photo.bin and back.bin are identical ($(stat -c %s "$demo/back.bin") bytes)"
else
  fail "the file read back differs from the one written"
fi

# ---- 6. The drive lock across processes -------------------------------------------------------
step "ddtool watch in the background, printing what changes"
show "ddtool watch --interval 100 --changes 2 &"
ddtool watch --interval 100 --changes 2 --for 120000 >"$demo/watch.log" 2>&1 &
watcher=$!
for _ in $(seq 300); do
  grep -q '^changes:' "$demo/watch.log" 2>/dev/null && break
  kill -0 "$watcher" 2>/dev/null || break
  sleep 0.1
done
cat "$demo/watch.log"

step "A first process takes the drive lock and holds it"
fifo=$demo/release
rm -f "$fifo" && mkfifo "$fifo"
show "ddtool lock 1 &"
ddtool lock 1 <"$fifo" >"$demo/lock.log" 2>&1 &
holder=$!
exec 3>"$fifo" # keeps the holder waiting until we write a line
for _ in $(seq 300); do
  grep -q locked "$demo/lock.log" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
cat "$demo/lock.log"
grep -q locked "$demo/lock.log" || fail "the first process did not get the lock"
show "ddtool locks"
ddtool locks

step "A second process is refused while the lock is held"
show "ddtool read 1 other.bin --blocks 1"
set +e
ddtool read 1 other.bin --blocks 1 2>"$demo/refused.log"
refused=$?
set -e
cat "$demo/refused.log"
[[ $refused -eq 1 ]] && grep -q DD_ERR_LOCKED_BY_OTHER "$demo/refused.log" ||
  fail "the second process was not refused with DD_ERR_LOCKED_BY_OTHER (exit $refused)"
echo "refused, exit code $refused"

step "The first process lets go; the second gets through"
echo >&3
exec 3>&-
wait "$holder" || fail "the lock holder failed"
cat "$demo/lock.log"
show "ddtool read 1 other.bin --blocks 1"
ddtool read 1 other.bin --blocks 1

step "What ddtool watch saw: the lock taken and released"
wait "$watcher" || fail "ddtool watch failed"
cat "$demo/watch.log"
grep -q "lock released" "$demo/watch.log" || fail "ddtool watch did not see the lock released"

# ---- 7. Tracing the calls ---------------------------------------------------------------------
step "Tracing ddtool's calls: the spy library beside the program"
traced=$demo/traced
rm -rf "$traced" && mkdir -p "$traced" && rm -f "$demo"/trace-*.log
cp "$demo/tools/ddtool.exe" "$traced/"
show "copy spy\\vantrell.dll into the program's folder"
cp "$build/spy/vantrell.dll" "$traced/"
show "VANTRELL_TRACE=trace-%p.log VANTRELL_TRACE_BYTES=8 ddtool raw --drive 1 DDGetMID buf=8 8 h"
(cd "$demo" && VANTRELL_TRACE='trace-%p.log' VANTRELL_TRACE_BYTES=8 wine "$traced/ddtool.exe" raw --drive 1 DDGetMID buf=8 8 h)
show "VANTRELL_TRACE=trace-%p.log ddtool lock 1 &   (holds the lock)"
rm -f "$fifo" && mkfifo "$fifo" && : >"$demo/lock.log"
(cd "$demo" && VANTRELL_TRACE='trace-%p.log' wine "$traced/ddtool.exe" lock 1) <"$fifo" >"$demo/lock.log" 2>&1 &
holder=$!
exec 3>"$fifo"
for _ in $(seq 300); do
  grep -q locked "$demo/lock.log" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
grep -q locked "$demo/lock.log" || fail "the traced holder did not get the lock"
show "VANTRELL_TRACE=trace-%p.log ddtool read 1 small.bin --blocks 1   (refused)"
set +e
(cd "$demo" && VANTRELL_TRACE='trace-%p.log' wine "$traced/ddtool.exe" read 1 small.bin --blocks 1)
set -e
echo >&3
exec 3>&-
wait "$holder" || fail "the traced lock holder failed"
show "VANTRELL_TRACE=trace-%p.log ddtool read 1 small.bin --blocks 1   (the lock is free again)"
(cd "$demo" && VANTRELL_TRACE='trace-%p.log' wine "$traced/ddtool.exe" read 1 small.bin --blocks 1)
traces=$(cd "$demo" && ls trace-*.log | tr '\n' ' ')
[[ $(wc -w <<<"$traces") -eq 4 ]] || fail "expected four trace files, found: $traces"
show "ddtool trace $traces"
# shellcheck disable=SC2086 # the file names are ours, without spaces
ddtool trace $traces
show "ddtool trace $traces --html=timeline.html"
# shellcheck disable=SC2086
ddtool trace $traces --html=timeline.html
grep -q 'class="refusal"' "$demo/timeline.html" || fail "the page shows no refusal"
grep -q 'class="lockrow"' "$demo/timeline.html" || fail "the page shows no lock held"
echo "the timeline page: $demo/timeline.html (open it in a browser: who held drive 1 when, who was refused)"
show "delete the spy: the program loads the real library again, and nothing is traced"
rm "$traced/vantrell.dll"
(cd "$demo" && VANTRELL_TRACE='untraced-%p.log' wine "$traced/ddtool.exe" check 1)
if ls "$demo"/untraced-*.log >/dev/null 2>&1; then fail "the spy still traced after it was removed"; fi

step "Demo done: the Windows build ran under Wine with SDSim; see $demo"
echo "the timeline of the traced run: $demo/timeline.html"
