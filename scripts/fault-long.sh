#!/usr/bin/env bash
# The long fault runs, each printing its figures:
#   mutex   8 processes x 4 threads x 1,000,000 cycles over 4 drives natively,
#           4 x 2 x 100,000 under Wine
#   kill    1,000 kill rounds natively, 200 under Wine
#   mixed   every exported function from 6 processes x 4 threads for
#           MIXED_SECONDS (300) natively, 4 x 2 for a third of that under Wine
#   fuzz    FUZZ_JOBS (nproc) fuzzing processes for FUZZ_SECONDS (1800) each,
#           every one in its own copy of the fuzz folder (so that each has a
#           shared section of its own), then the kept corpus plus what they
#           found, merged into <build>/fuzz-long/merged
# Usage: scripts/fault-long.sh [mutex] [kill] [mixed] [fuzz] [native] [wine]
# (no part: all of them; "native" or "wine" alone limits mutex, kill and
# mixed to that build). Build folders: <repo>/build-fault-long-{native,win,
# fuzz}, or ${VANTRELL_FAULT_BUILD_PREFIX}-... Output: <build>/long-*.log.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${VANTRELL_FAULT_BUILD_PREFIX:-$root/build-fault-long}"
jobs="$(nproc)"
fuzz_jobs="${FUZZ_JOBS:-$jobs}"
fuzz_seconds="${FUZZ_SECONDS:-1800}"
mixed_seconds="${MIXED_SECONDS:-300}"

want=() targets=()
for a in "$@"; do
  case "$a" in
    native|wine) targets+=("$a") ;;
    mutex|kill|mixed|fuzz) want+=("$a") ;;
    *) echo "fault-long: unknown part $a"; exit 2 ;;
  esac
done
[ ${#want[@]} -eq 0 ] && want=(mutex kill mixed fuzz)
[ ${#targets[@]} -eq 0 ] && targets=(native wine)
has() { local x; for x in "${@:2}"; do [ "$x" = "$1" ] && return 0; done; return 1; }

failed=0
summary=()

build() { # build <dir> <cmake arguments...>
  local dir="$1"
  shift
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BENCH=OFF "$@" >"$dir/long-build.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir/long-build.log" 2>&1 || { tail -n 30 "$dir/long-build.log"; return 1; }
}

# run <label> <log> <command...>: runs in the build's fault folder
run() {
  local label="$1" log="$2"
  shift 2
  echo "=== $label"
  if (cd "$run_dir" && "$@") 2>&1 | tee "$log"; then
    summary+=("$label: $(grep -E '^  |^PASS|^FAIL' "$log" | tr -s ' ' | paste -sd' ' | cut -c1-400)")
  else
    summary+=("$label: FAILED (log: $log)")
    failed=1
  fi
}

if has native "${targets[@]}" && { has mutex "${want[@]}" || has kill "${want[@]}" || has mixed "${want[@]}"; }; then
  dir="$prefix-native"
  echo "=== native build ($dir)"
  if build "$dir"; then
    run_dir="$dir/fault-run"
    has mutex "${want[@]}" && run "mutex, native" "$dir/long-mutex.log" "$dir/bin/vtf_mutex_stress" 8 4 1000000 4
    has kill "${want[@]}" && run "kill, native" "$dir/long-kill.log" "$dir/bin/vtf_kill_campaign" 1000 4 3
    has mixed "${want[@]}" && run "mixed, native" "$dir/long-mixed.log" "$dir/bin/vtf_mixed_stress" "$mixed_seconds" 6 4
  else
    summary+=("native: BUILD FAILED"); failed=1
  fi
fi

if has wine "${targets[@]}" && { has mutex "${want[@]}" || has kill "${want[@]}" || has mixed "${want[@]}"; }; then
  dir="$prefix-win"
  echo "=== windows build ($dir)"
  if build "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"; then
    export WINEPREFIX="$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    cmake -DACTION=setup -DLIBRARY="$dir/bin/vantrell.dll" -DLOG="$dir/wine-session.log" \
      -P "$root/tests/cmake/wine_session.cmake" || { echo "wine set-up failed"; exit 1; }
    run_dir="$dir/fault-run"
    has mutex "${want[@]}" && run "mutex, wine" "$dir/long-mutex.log" wine "$dir/bin/vtf_mutex_stress.exe" 4 2 100000 4
    has kill "${want[@]}" && run "kill, wine" "$dir/long-kill.log" wine "$dir/bin/vtf_kill_campaign.exe" 200 4 3
    has mixed "${want[@]}" && run "mixed, wine" "$dir/long-mixed.log" wine "$dir/bin/vtf_mixed_stress.exe" $((mixed_seconds / 3)) 4 2
    cmake -DACTION=cleanup -DLOG="$dir/wine-session.log" -P "$root/tests/cmake/wine_session.cmake"
  else
    summary+=("windows: BUILD FAILED"); failed=1
  fi
fi

if has fuzz "${want[@]}"; then
  dir="$prefix-fuzz"
  echo "=== fuzz build ($dir)"
  mapfile -t flags < <("$root/scripts/fuzz-flags.sh")
  if CC=clang CXX=clang++ build "$dir" "${flags[@]}"; then
    work="$dir/fuzz-long"
    rm -rf "$work"
    mkdir -p "$work/merged"
    export ASAN_OPTIONS=verify_asan_link_order=0
    echo "=== fuzz: $fuzz_jobs processes x $fuzz_seconds s"
    pids=()
    for i in $(seq 1 "$fuzz_jobs"); do
      cp -r "$dir/fuzz" "$work/w$i"
      mkdir -p "$work/w$i/found"
      (cd "$work/w$i" && ./vtf_fuzz_calls -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix="$work/w$i/" found "$root/tests/fuzz/corpus" >"$work/w$i.log" 2>&1) &
      pids+=($!)
    done
    fuzz_failed=0
    for p in "${pids[@]}"; do wait "$p" || fuzz_failed=1; done
    total=0
    for i in $(seq 1 "$fuzz_jobs"); do
      n="$(grep -E '^stat::number_of_executed_units' "$work/w$i.log" | awk '{print $2}')"
      total=$((total + ${n:-0}))
    done
    (cd "$work/w1" && ./vtf_fuzz_calls -merge=1 "$work/merged" "$root/tests/fuzz/corpus" "$work"/w*/found \
      >"$work/merge.log" 2>&1)
    kept="$(ls "$work/merged" | wc -l)"
    if [ $fuzz_failed -eq 0 ]; then
      summary+=("fuzz: $total executions in $fuzz_jobs processes x $fuzz_seconds s, no crash; merged corpus $kept inputs ($work/merged)")
    else
      summary+=("fuzz: FAILED after $total executions; see $work/w*.log and the crash-* files beside them")
      failed=1
    fi
  else
    summary+=("fuzz: BUILD FAILED"); failed=1
  fi
fi

echo
echo "=== long fault runs"
printf '  %s\n' "${summary[@]}"
[ $failed -eq 0 ] && echo "fault-long: all passed" || { echo "fault-long: FAILED"; exit 1; }
