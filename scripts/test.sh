#!/usr/bin/env bash
# The one command that sets up the machine and runs every test:
#   1. scripts/setup.sh (installs what is missing),
#   2. the native build with address and undefined-behaviour sanitizers,
#   3. the 32-bit Windows cross build, its tests run under 32-bit Wine,
#   4. the 64-bit Windows cross build, its tests run under 64-bit Wine
#      (the fault label runs up to three times natively and in the 32-bit
#      run, once in the 64-bit run),
#   5. the consumer test against the installed package of each target,
#      then the Python binding's tests (scripts/python-test.sh),
#   6. the thread-sanitizer suite and a fuzz smoke (scripts/test-fault.sh),
#   7. the Debian packages (scripts/package-test.sh).
# Independent stages run side by side, each logging to a file of its own:
# the three builds, the packages and the fault runs start at once; each
# build's tests follow it, and its consumer test follows its tests (they
# share its Wine prefix). The 64-bit tests start only once the 32-bit build is done, since
# one of them runs programs of that build. Every step has a time bound. The
# script prints a summary at the end and exits non-zero if anything failed.
#
# Build folders: <repo>/build-test-{native,win,win64,...}, or
# ${VANTRELL_BUILD_PREFIX}-{native,win,win64,...} when that is set; the
# stages' logs are <prefix>-<stage>.log.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${VANTRELL_BUILD_PREFIX:-$root/build-test}"
jobs="$(nproc)"

"$root/scripts/setup.sh" || { echo "test: setup failed"; exit 1; }

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

mkdir -p "$(dirname "$prefix")"
results="$prefix-results"
rm -rf "$results"
mkdir -p "$results"
script_start=$SECONDS

# bounded <seconds> <command...>: the command and everything it started end
# when the time is up (timeout signals its whole process group).
bounded() {
  local limit=$1
  shift
  timeout -k 30 "$limit" "$@"
  local rc=$?
  [ $rc -eq 124 ] && echo "test: timed out after $limit s: $*"
  return $rc
}

# result <stage> <ok 0|1> <line>: a stage's line for the summary.
result() {
  printf '%s\n' "$3" >"$results/$1.line"
  [ "$2" -eq 0 ] && touch "$results/$1.failed"
  return 0
}

# build <label> <stage> <dir> <cmake arguments...>: configures and builds.
build() {
  local label="$1" stage="$2" dir="$3"
  shift 3
  local start=$SECONDS log="$prefix-$stage.log"
  mkdir -p "$dir"
  echo "=== $label: configure and build ($dir)" >"$log"
  if ! bounded 300 cmake -S "$root" -B "$dir" "${generator[@]}" "$@" >>"$log" 2>&1 ||
     ! bounded 1200 cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    result "$stage" 0 "$label: BUILD FAILED after $((SECONDS - start)) s (log: $log)"
    return 1
  fi
  result "$stage" 1 "$label: built ($((SECONDS - start)) s)"
}

# run_tests <label> <stage> <dir> <fault label repeats>: CTest, then the
# fault label (stress, kill and race cases) repeated, so that a failure that
# shows now and then shows before it lands.
run_tests() {
  local label="$1" stage="$2" dir="$3" repeats="$4"
  local start=$SECONDS log="$prefix-$stage.log" ok=1 counts
  echo "=== $label: test" >"$log"
  bounded 900 ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE fault >>"$log" 2>&1 || ok=0
  counts="$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)"
  echo "=== $label: fault label, x$repeats" >>"$log"
  bounded 900 ctest --test-dir "$dir" --output-on-failure -L fault --repeat until-fail:"$repeats" >>"$log" 2>&1 || ok=0
  counts="${counts:-no test summary}; fault label x$repeats: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)"
  if [ $ok -eq 1 ]; then
    result "$stage" 1 "$label: passed, $counts ($((SECONDS - start)) s)"
  else
    result "$stage" 0 "$label: TESTS FAILED, $counts ($((SECONDS - start)) s, log: $log)"
  fi
}

# consumer <target>: an application outside the tree, built against the
# installed package and run against SDSim, in the build's own Wine prefix.
consumer() {
  local target="$1" start=$SECONDS log="$prefix-consumer-$1.log"
  if CONSUMER_DIR="$prefix-consumer" WIN_BUILD="$prefix-win" WINEPREFIX="$prefix-win/wineprefix" \
     WIN64_BUILD="$prefix-win64" WIN64_WINEPREFIX="$prefix-win64/wineprefix" \
     bounded 900 "$root/scripts/consumer-test.sh" "$target" >"$log" 2>&1; then
    result "consumer-$target" 1 "consumer test ($target): passed ($((SECONDS - start)) s)"
  else
    result "consumer-$target" 0 "consumer test ($target): FAILED ($((SECONDS - start)) s, log: $log)"
  fi
}

# The Python binding: installed into a fresh venv offline, pytest against
# SDSim and mypy --strict. The sanitized native tree cannot be loaded into
# python, so it reuses the native consumer test's plain tree.
python_binding() {
  local start=$SECONDS log="$prefix-python.log"
  if CONSUMER_DIR="$prefix-consumer" bounded 900 "$root/scripts/python-test.sh" >"$log" 2>&1; then
    result python 1 "python binding: passed, $(grep -E '[0-9]+ passed' "$log" | tail -n 1) ($((SECONDS - start)) s)"
  else
    result python 0 "python binding: FAILED ($((SECONDS - start)) s, log: $log)"
  fi
}

# The thread-sanitizer build of the whole suite and a minute of fuzzing.
fault_runs() {
  local start=$SECONDS log="$prefix-fault.log"
  if VANTRELL_FAULT_BUILD_PREFIX="$prefix-fault" bounded 1500 "$root/scripts/test-fault.sh" tsan fuzz >"$log" 2>&1; then
    result fault 1 "fault runs (tsan, fuzz): passed ($((SECONDS - start)) s)"
  else
    result fault 0 "fault runs (tsan, fuzz): FAILED ($((SECONDS - start)) s, log: $log)"
  fi
}

# The Debian packages: built, lintian, installed into a scratch root and
# used there (in $prefix-package). The Windows zip (--win) is left to
# scripts/package-test.sh --win by hand: its cross build would be a fourth
# Windows build here.
packages() {
  local start=$SECONDS log="$prefix-package.log"
  if VANTRELL_BUILD_PREFIX="$prefix" bounded 1200 "$root/scripts/package-test.sh" >"$log" 2>&1; then
    result packages 1 "packages (Debian): passed ($((SECONDS - start)) s)"
  else
    result packages 0 "packages (Debian): FAILED ($((SECONDS - start)) s, log: $log)"
  fi
}

native="native (address,undefined)"
win32="windows (i686, under 32-bit Wine)"
win64="windows (x86-64, under 64-bit Wine)"

echo "=== stages start; logs: $prefix-*.log"
( build "$native" native-build "$prefix-native" -DVANTRELL_SANITIZE=address,undefined &&
    run_tests "$native" native-test "$prefix-native" 3 ) &
native_pid=$!
( build "$win32" win-build "$prefix-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" ) &
win32_build_pid=$!
( build "$win64" win64-build "$prefix-win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
    -DVANTRELL_PEER_BUILD="$prefix-win" ) &
win64_build_pid=$!
( consumer native && python_binding ) &
consumer_pid=$!
fault_runs &
fault_pid=$!
packages &
packages_pid=$!

wait $win32_build_pid
win32_built=$?
( [ $win32_built -eq 0 ] && run_tests "$win32" win-test "$prefix-win" 3 && consumer win ) &
win32_pid=$!
# The 64-bit tests run programs of the 32-bit build too: it is done now.
wait $win64_build_pid
win64_built=$?
( [ $win64_built -eq 0 ] && run_tests "$win64" win64-test "$prefix-win64" 1 && consumer win64 ) &
win64_pid=$!

for pid in $native_pid $win32_pid $win64_pid $consumer_pid $fault_pid $packages_pid; do
  wait "$pid"
done

# Wine servers of the prefixes, should a bound have cut a session short.
for p in "$prefix-win/wineprefix" "$prefix-win64/wineprefix"; do
  [ -d "$p" ] && WINEPREFIX="$p" wineserver -k >/dev/null 2>&1
done

echo
echo "=== summary ($((SECONDS - script_start)) s)"
failed=0
for stage in native-build native-test win-build win-test consumer-win win64-build win64-test consumer-win64 \
             consumer-native python fault packages; do
  if [ -f "$results/$stage.line" ]; then
    printf '  %s\n' "$(cat "$results/$stage.line")"
  else
    printf '  %s: NOT RUN (an earlier stage failed)\n' "$stage"
    failed=1
  fi
  [ -f "$results/$stage.failed" ] && failed=1
done
if [ $failed -ne 0 ]; then
  for log in "$prefix"-*.log; do
    grep -qE 'FAILED|timed out|Failed|\*\*\*' "$log" 2>/dev/null && { echo; echo "--- $log (end)"; tail -n 30 "$log"; }
  done
  echo "test: FAILED"
  exit 1
fi
echo "test: all passed"
