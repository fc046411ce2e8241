#!/usr/bin/env bash
# The one command that sets up the machine and runs every test:
#   1. scripts/setup.sh (installs what is missing),
#   2. the native build with address and undefined-behaviour sanitizers,
#   3. the 32-bit Windows cross build, its tests run under Wine,
#      (in both, the fault label runs up to three times),
#   4. the consumer test against the installed package of both targets,
#      then the Python binding's tests (scripts/python-test.sh),
#   5. the thread-sanitizer suite and a fuzz smoke (scripts/test-fault.sh),
#   6. the Debian packages and the Windows zip (scripts/package-test.sh).
# Each build is configured, built and tested with CTest; the script goes on
# with the second build when the first fails, prints a summary and exits
# non-zero if anything failed.
#
# Build folders: <repo>/build-test-native and <repo>/build-test-win, or
# ${VANTRELL_BUILD_PREFIX}-native and -win when that is set.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${VANTRELL_BUILD_PREFIX:-$root/build-test}"
jobs="$(nproc)"

"$root/scripts/setup.sh" || { echo "test: setup failed"; exit 1; }

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

summary=()
failed=0

# run_build <label> <build dir> <cmake arguments...>
run_build() {
  local label="$1" dir="$2"
  shift 2
  local start=$SECONDS log="$dir/test-script.log" result
  mkdir -p "$dir"
  echo "=== $label: configure and build ($dir)"
  if ! cmake -S "$root" -B "$dir" "${generator[@]}" "$@" >"$log" 2>&1 ||
     ! cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    tail -n 40 "$log"
    summary+=("$label: BUILD FAILED after $((SECONDS - start)) s (log: $log)")
    failed=1
    return
  fi
  echo "=== $label: test"
  # The fault label (stress, kill and race cases) runs up to three times, so
  # that a failure that shows now and then shows before it lands.
  local ok=1 counts=""
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE fault 2>&1 | tee -a "$log"; then ok=0; fi
  counts="$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)"
  echo "=== $label: fault label, repeated"
  if ! ctest --test-dir "$dir" --output-on-failure -L fault --repeat until-fail:3 2>&1 | tee -a "$log"; then ok=0; fi
  counts="$counts; fault label x3: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)"
  if [ $ok -eq 1 ]; then
    result="passed"
  else
    result="TESTS FAILED"
    failed=1
  fi
  summary+=("$label: $result, ${counts:-no test summary} ($((SECONDS - start)) s)")
}

run_build "native (address,undefined)" "$prefix-native" -DVANTRELL_SANITIZE=address,undefined
run_build "windows (i686, under Wine)" "$prefix-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"

# An application outside the tree, built against the installed package of
# both targets and run against SDSim. The native tree above is sanitized, so
# the consumer test builds its own plain native tree.
echo "=== consumer test (installed package, both targets)"
start=$SECONDS
if WIN_BUILD="$prefix-win" WINEPREFIX="$prefix-win/wineprefix" "$root/scripts/consumer-test.sh" all; then
  summary+=("consumer test: passed ($((SECONDS - start)) s)")
else
  summary+=("consumer test: FAILED ($((SECONDS - start)) s)")
  failed=1
fi

# The Python binding: installed into a fresh venv offline, pytest against
# SDSim and mypy --strict. The sanitized native tree cannot be loaded into
# python, so it reuses the consumer test's plain tree (or builds one).
echo "=== python binding (venv install, pytest, mypy --strict)"
start=$SECONDS
if "$root/scripts/python-test.sh" >"$prefix-python.log" 2>&1; then
  summary+=("python binding: passed, $(grep -E '[0-9]+ passed' "$prefix-python.log" | tail -n 1) ($((SECONDS - start)) s)")
else
  tail -n 40 "$prefix-python.log"
  summary+=("python binding: FAILED ($((SECONDS - start)) s, log: $prefix-python.log)")
  failed=1
fi

# The thread-sanitizer build of the whole suite and a minute of fuzzing.
echo "=== fault runs (thread sanitizer, fuzz smoke)"
start=$SECONDS
if VANTRELL_FAULT_BUILD_PREFIX="$prefix-fault" "$root/scripts/test-fault.sh" tsan fuzz; then
  summary+=("fault runs: passed ($((SECONDS - start)) s)")
else
  summary+=("fault runs: FAILED ($((SECONDS - start)) s)")
  failed=1
fi

# The Debian packages: built, lintian, installed into a scratch root and
# used there; the Windows zip made and built against (its own folder,
# $prefix-package).
echo "=== packages (Debian: build, lintian, scratch-root install; Windows zip)"
start=$SECONDS
if VANTRELL_BUILD_PREFIX="$prefix" "$root/scripts/package-test.sh" --win >"$prefix-package.log" 2>&1; then
  summary+=("packages: passed ($((SECONDS - start)) s)")
else
  tail -n 40 "$prefix-package.log"
  summary+=("packages: FAILED ($((SECONDS - start)) s, log: $prefix-package.log)")
  failed=1
fi

echo
echo "=== summary"
printf '  %s\n' "${summary[@]}"
if [ $failed -ne 0 ]; then
  echo "test: FAILED"
  exit 1
fi
echo "test: all passed"
