#!/bin/sh
# Runs every benchmark: builds what it needs (Release), runs the native
# Google Benchmark program, counts instructions under callgrind, runs the
# Windows timing harness under Wine, and hands the results to report.py,
# which writes bench/results/, the scaling plot and the table in
# bench/README.md.
#
# Usage: bench/run.sh [--quick] [--no-wine] [--no-callgrind]
#   --quick         short runs, for trying the script out (figures are rough)
#   --no-wine       skip the Windows build and the Wine harness
#   --no-callgrind  skip the instruction counts
# Under Wine both Windows DLLs run: the 32-bit one (the whole harness, in a
# 32-bit prefix) and the 64-bit one (the forwarded call and its instruction
# count, in a 64-bit prefix).
# Build folders: build-bench-native, build-bench-win and build-bench-win64
# under the project, or $VANTRELL_BENCH_NATIVE, $VANTRELL_BENCH_WIN and
# $VANTRELL_BENCH_WIN64.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
native=${VANTRELL_BENCH_NATIVE:-$top/build-bench-native}
win=${VANTRELL_BENCH_WIN:-$top/build-bench-win}
win64=${VANTRELL_BENCH_WIN64:-$top/build-bench-win64}
results=$here/results

quick=0 wine=1 callgrind=1
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --no-wine) wine=0 ;;
    --no-callgrind) callgrind=0 ;;
    *) echo "usage: $0 [--quick] [--no-wine] [--no-callgrind]" >&2; exit 1 ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 4)
mkdir -p "$results"
rm -f "$results"/*.json

configure_and_build() { # folder, extra cmake arguments...
  dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVANTRELL_TESTS=OFF -DVANTRELL_BENCH=ON "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
}

# ---- Native ------------------------------------------------------------------
echo "== native build ($native)"
mkdir -p "$native"
configure_and_build "$native"
mkdir -p "$native/bench-run"

# Repetitions of all cases are interleaved at random, so that a library case
# and its baseline sample the same moments of a busy machine. The cases on
# one thread run pinned to one processor, so that a case and its baseline
# also run on the same core: on a shared host the cores do not all run at
# the same speed. The scaling and two-process cases run unpinned.
if [ $quick = 1 ]; then gb_time=0.05 gb_reps=2; else gb_time=0.5 gb_reps=5; fi
cpu=${VANTRELL_BENCH_CPU:-$((jobs - 1))}
pin=
if command -v taskset >/dev/null 2>&1; then pin="taskset -c $cpu"; fi
gb() { # output file, filter, command to run it under
  (cd "$native/bench-run" && $3 ../bin/vantrell_bench \
    --benchmark_filter="$2" \
    --benchmark_min_time=$gb_time --benchmark_repetitions=$gb_reps \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$1" --benchmark_out_format=json)
}
echo "== native benchmarks, one thread${pin:+ (on processor $cpu)}"
gb "$results/native.json" '^(fwd|lock|handle|start|enum)/' "$pin"
echo "== native benchmarks, threads and processes"
gb "$results/native-threads.json" '^(scale|busy|duel)/' ""
# The drive lock contended by 1 to 8 processes beside the POSIX semaphore
# taken the same way, unpinned, the two alternating in each repetition.
echo "== native contended lock, 1 to 8 processes"
if [ $quick = 1 ]; then crowd_args=--quick; else crowd_args=; fi
(cd "$native/bench-run" && ../bin/vantrell_crowd $crowd_args --out "$results/crowd-native.json")
# The call-trace spy against the plain call, 1 and 8 threads side by side.
echo "== native spy"
spy_args=; [ $quick = 1 ] && spy_args=--quick
VANTRELL_REAL_LIBRARY="$native/bin/libvantrell.so" "$native/bin/vantrell_spy_bench" --threads 8 $spy_args \
  --out "$results/spy-native.json"

# ---- Instruction counts --------------------------------------------------------
# Each operation runs N and N + M times; the difference over M is the cost of
# one operation, start-up and tear-down cancelling out.
if [ $callgrind = 1 ]; then
  if command -v valgrind >/dev/null 2>&1; then
    echo "== instruction counts (callgrind)"
    cg=$native/callgrind
    rm -rf "$cg"; mkdir -p "$cg"
    while read -r op n m; do
      for count in "$n" $((n + m)); do
        (cd "$native/bench-run" && valgrind --tool=callgrind --callgrind-out-file="$cg/$op.$count" \
          ../bin/vantrell_call_count "$op" "$count" >"$cg/$op.$count.log" 2>&1) \
          || { cat "$cg/$op.$count.log"; exit 1; }
      done
      echo "$op $n $m" >>"$cg/runs.txt"
    done <<EOF
read_library 1000 10000
read_direct 1000 10000
lock_library 100 1000
sem_two_pairs 100 1000
handle_library 100 1000
handle_plugin 100 1000
handle_open_1 100 1000
handle_open_99 100 1000
enum_library 10 100
enum_bare 10 100
start_library_1 2 10
start_direct_1 2 10
start_library_16 1 4
start_direct_16 1 4
EOF
  else
    echo "== valgrind not found: no instruction counts"
    callgrind=0
  fi
fi

# ---- Windows build under Wine --------------------------------------------------
if [ $wine = 1 ]; then
  echo "== Windows build ($win)"
  mkdir -p "$win"
  configure_and_build "$win" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake"
  export WINEPREFIX="$win/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
    echo "== Wine prefix ($WINEPREFIX)"
    wineboot -i >"$win/wineboot.log" 2>&1
  fi
  # DDSysInit insists on the library's file in the system folder; every
  # process loads the one next to the programs, which is what they share.
  cp "$win/bin/vantrell.dll" "$WINEPREFIX/drive_c/windows/system32/vantrell.dll"
  mkdir -p "$win/bench-run"
  echo "== Wine benchmarks"
  if [ $quick = 1 ]; then harness_args=--quick; else harness_args=; fi
  # The server is started first and unpinned: it serves both runs. A server
  # of this prefix may still be up (wineboot's stays a few seconds after it
  # ends, or an earlier run's): wait for it to end, since a second one with
  # its own persistence cannot start beside it.
  wineserver -w
  wineserver -p10
  (cd "$win/bench-run" && $pin wine ../bin/vantrell_bench_harness.exe --part single --out wine.json $harness_args)
  (cd "$win/bench-run" && wine ../bin/vantrell_bench_harness.exe --part threads --out wine-threads.json $harness_args)
  cp "$win/bench-run/wine.json" "$results/wine.json"
  cp "$win/bench-run/wine-threads.json" "$results/wine-threads.json"
  echo "== Wine contended lock, 1 to 8 processes"
  (cd "$win/bench-run" && wine ../bin/vantrell_crowd.exe $crowd_args --out crowd-wine.json)
  cp "$win/bench-run/crowd-wine.json" "$results/crowd-wine.json"
  echo "== Wine spy"
  (cd "$win/bin" && wine ./vantrell_spy_bench.exe --threads 8 $spy_args --out spy-wine.json)
  cp "$win/bin/spy-wine.json" "$results/spy-wine.json"
  # The DLL's own instructions per forwarded call: the call single-stepped
  # under the trap flag, each step inside vantrell.dll's image counted.
  echo "== instructions per forwarded call in vantrell.dll (single-stepped under Wine)"
  rm -f "$win/bench-run/wine-steps.json"
  (cd "$win/bench-run" && wine ../bin/vantrell_step_count.exe --calls 20 --out wine-steps.json) \
    || echo "== the stepped calls did not all count alike; see wine-steps.json"
  [ -f "$win/bench-run/wine-steps.json" ] && cp "$win/bench-run/wine-steps.json" "$results/wine-steps.json"
  # The export's disassembly, for the stepped path's breakdown by kind.
  objdump=i686-w64-mingw32-objdump
  command -v $objdump >/dev/null 2>&1 || objdump=objdump
  $objdump -p -d --no-show-raw-insn "$win/bin/vantrell.dll" >"$win/vantrell.dll.dis" 2>/dev/null || rm -f "$win/vantrell.dll.dis"
  wineserver -w

  # The 64-bit DLL, in a 64-bit prefix of its own: its forwarded call
  # (the compiled C++ path) timed and single-stepped as above.
  echo "== Windows x86-64 build ($win64)"
  mkdir -p "$win64"
  configure_and_build "$win64" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake"
  export WINEPREFIX="$win64/wineprefix" WINEARCH=win64
  if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
    echo "== Wine prefix ($WINEPREFIX)"
    wineboot -i >"$win64/wineboot.log" 2>&1
  fi
  # A 64-bit prefix's system32 is the 64-bit system directory.
  cp "$win64/bin/vantrell.dll" "$WINEPREFIX/drive_c/windows/system32/vantrell.dll"
  mkdir -p "$win64/bench-run"
  echo "== Wine x86-64 benchmarks (forwarded call)"
  wineserver -w
  wineserver -p10
  (cd "$win64/bench-run" && $pin wine ../bin/vantrell_bench_harness.exe --part single --out wine64.json $harness_args)
  cp "$win64/bench-run/wine64.json" "$results/wine64.json"
  echo "== instructions per forwarded call in the x86-64 vantrell.dll (single-stepped under Wine)"
  rm -f "$win64/bench-run/wine64-steps.json"
  (cd "$win64/bench-run" && wine ../bin/vantrell_step_count.exe --calls 20 --out wine64-steps.json) \
    || echo "== the stepped calls did not all count alike; see wine64-steps.json"
  [ -f "$win64/bench-run/wine64-steps.json" ] && cp "$win64/bench-run/wine64-steps.json" "$results/wine64-steps.json"
  wineserver -w
fi

# ---- Report ----------------------------------------------------------------------
set -- --results "$results" --readme "$here/README.md"
[ $callgrind = 1 ] && set -- "$@" --callgrind "$native/callgrind"
[ $wine = 1 ] && [ -f "$win/vantrell.dll.dis" ] && set -- "$@" --dll-disassembly "$win/vantrell.dll.dis"
python3 "$here/report.py" "$@"
