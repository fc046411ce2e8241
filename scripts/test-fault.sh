#!/usr/bin/env bash
# Short fault runs for CI:
#   tsan    the multi-threaded tests built with the thread sanitizer
#           (natively): the fault tests, the behaviour tests of handles
#           and the survey, the interleaving tests and the spy's test (its
#           threads through the spy); clean means no report at all, without
#           suppressions
#   fuzz    the fuzz target built with clang (libFuzzer, address and
#           undefined-behaviour sanitizers): the kept corpus once, then
#           FUZZ_SECONDS (60) of fuzzing
#   stress  the scaled-down stress, kill and fault cases (CTest label
#           "fault") in a plain native build and in the Windows build under
#           Wine; scripts/test.sh runs these already as part of its suites
# With no arguments it runs all three. scripts/test.sh calls it with
# "tsan fuzz". The long versions: scripts/fault-long.sh.
#
# Build folders: <repo>/build-fault-ci-{tsan,fuzz,native,win}, or
# ${VANTRELL_FAULT_BUILD_PREFIX}-... when that is set.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${VANTRELL_FAULT_BUILD_PREFIX:-$root/build-fault-ci}"
jobs="$(nproc)"
fuzz_seconds="${FUZZ_SECONDS:-60}"
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(tsan fuzz stress)

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

# The shared objects in /dev/shm of the programs run here outside CTest
# (the fuzz target; CTest's runs sweep their own) go when the script ends.
mkdir -p "$(dirname "$prefix")"
shm_stamp="$prefix-shm-sweep.stamp"
sh "$root/scripts/shm-sweep.sh" stamp "$shm_stamp"
trap 'sh "$root/scripts/shm-sweep.sh" sweep "$shm_stamp"' EXIT

summary=()
failed=0
note() { summary+=("$1"); }

# configure <dir> <log> <cmake arguments...>
configure() {
  local dir="$1" log="$2"
  shift 2
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BENCH=OFF "$@" >"$log" 2>&1
}

# The programs with more than one thread, and their CTest names.
tsan_targets=(vtf_mutex_stress vtf_kill_campaign vtf_mixed_stress vtf_fault_cases vtf_stop_while_busy
  vtf_odd_folders vtf_fuzz_corpus vantrell_api_test vantrell_interleave_test vantrell_spy_test)
tsan_tests='^(fault_|vtf_|fuzz_corpus$|vantrell_api_test$|vantrell_interleave_test$|vantrell_spy_test$)'
# The programs of the CTest label "fault".
fault_targets=(vtf_mutex_stress vtf_kill_campaign vtf_mixed_stress vtf_fault_cases vtf_stop_while_busy
  vtf_odd_folders vtf_fuzz_corpus)

run_tsan() {
  local dir="$prefix-tsan" log="$prefix-tsan/fault-script.log" start=$SECONDS
  mkdir -p "$dir"
  echo "=== thread sanitizer: build ($dir)"
  if ! configure "$dir" "$log" -DVANTRELL_SANITIZE=thread ||
     ! cmake --build "$dir" -j "$jobs" --target "${tsan_targets[@]}" >>"$log" 2>&1; then
    tail -n 40 "$log"
    note "tsan: BUILD FAILED (log: $log)"
    failed=1
    return
  fi
  echo "=== thread sanitizer: test"
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R "$tsan_tests" 2>&1 | tee -a "$log"; then
    note "tsan: passed ($((SECONDS - start)) s)"
  else
    note "tsan: FAILED ($((SECONDS - start)) s, log: $log)"
    failed=1
  fi
}

run_fuzz() {
  local dir="$prefix-fuzz" log="$prefix-fuzz/fault-script.log" start=$SECONDS
  mkdir -p "$dir"
  echo "=== fuzz: build ($dir)"
  local flags
  mapfile -t flags < <("$root/scripts/fuzz-flags.sh")
  if ! CC=clang CXX=clang++ configure "$dir" "$log" "${flags[@]}" ||
     ! cmake --build "$dir" -j "$jobs" --target vtf_fuzz_calls vtf_fuzz_corpus >>"$log" 2>&1; then
    tail -n 40 "$log"
    note "fuzz: BUILD FAILED (log: $log)"
    failed=1
    return
  fi
  local work
  work="$(mktemp -d)"
  echo "=== fuzz: kept corpus, then $fuzz_seconds s"
  if (cd "$dir/fuzz" && export ASAN_OPTIONS=verify_asan_link_order=0 &&
      ./vtf_fuzz_corpus "$root/tests/fuzz/corpus" &&
      ./vtf_fuzz_calls -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" "$root/tests/fuzz/corpus") \
      >>"$log" 2>&1; then
    note "fuzz: passed, $(grep -E 'stat::number_of_executed_units' "$log" | tail -n 1 | awk '{print $2}') executions ($((SECONDS - start)) s)"
  else
    tail -n 60 "$log"
    note "fuzz: FAILED ($((SECONDS - start)) s, log: $log; the crashing input is in $dir/fuzz)"
    failed=1
  fi
  rm -rf "$work"
}

# stress_build <label> <dir> <cmake arguments...>
stress_build() {
  local label="$1" dir="$2"
  shift 2
  local log="$dir/fault-script.log" start=$SECONDS
  mkdir -p "$dir"
  echo "=== $label: build ($dir)"
  if ! configure "$dir" "$log" "$@" ||
     ! cmake --build "$dir" -j "$jobs" --target "${fault_targets[@]}" >>"$log" 2>&1; then
    tail -n 40 "$log"
    note "$label: BUILD FAILED (log: $log)"
    failed=1
    return
  fi
  echo "=== $label: fault tests"
  if ctest --test-dir "$dir" --output-on-failure -L fault 2>&1 | tee -a "$log"; then
    note "$label: passed ($((SECONDS - start)) s)"
  else
    note "$label: FAILED ($((SECONDS - start)) s, log: $log)"
    failed=1
  fi
}

for part in "${parts[@]}"; do
  case "$part" in
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    stress)
      stress_build "stress, native" "$prefix-native"
      stress_build "stress, windows under Wine" "$prefix-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
      ;;
    *) echo "test-fault: unknown part $part (tsan, fuzz, stress)"; exit 2 ;;
  esac
done

echo
echo "=== fault summary"
printf '  %s\n' "${summary[@]}"
if [ $failed -ne 0 ]; then
  echo "test-fault: FAILED"
  exit 1
fi
echo "test-fault: all passed"
