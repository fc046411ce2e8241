// The native benchmarks, on Google Benchmark. Run from the run folder (see
// cases.h); bench/run.sh does that and keeps the JSON results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cases.h"

using namespace vb;

namespace {

// ---- 1. Forwarded card operation -------------------------------------------

void StartOne(const benchmark::State &) { LibraryStartIn(1); }

// The fastest and slowest repetition beside the median: the direct call's
// time moves between two levels on a virtual machine's processor, within one
// process and with every address unchanged, so the report shows the range.
void Spread(benchmark::internal::Benchmark *b) {
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

void BM_ReadDirect(benchmark::State &state) {
    const DDPlugArgs3Fn read = DirectPlugin().SecureRead();
    for (auto _ : state) benchmark::DoNotOptimize(ReadDirect(read, 1));
}
BENCHMARK(BM_ReadDirect)->Name("fwd/direct")->Setup(StartOne)->Apply(Spread);

void BM_ReadForwarded(benchmark::State &state) {
    const uint32_t h = OpenHandle(1);
    for (auto _ : state) benchmark::DoNotOptimize(ReadForwarded(h));
    CloseHandle(h);
}
BENCHMARK(BM_ReadForwarded)->Name("fwd/library")->Setup(StartOne)->Apply(Spread);

// ---- 2. Thread scaling ---------------------------------------------------------
// Every thread opens its own handle: all on drive 1, or thread t on drive
// t + 1. The direct calls show what the machine itself scales to.

void BM_ScaleDirect(benchmark::State &state) {
    const DDPlugArgs3Fn read = DirectPlugin().SecureRead();
    for (auto _ : state) benchmark::DoNotOptimize(ReadDirect(read, 1));
    state.SetItemsProcessed(state.iterations());
}

template <bool manyDrives> void BM_Scale(benchmark::State &state) {
    const uint32_t h = OpenHandle(manyDrives ? 1 + static_cast<uint32_t>(state.thread_index()) : 1);
    for (auto _ : state) benchmark::DoNotOptimize(ReadForwarded(h));
    state.SetItemsProcessed(state.iterations());
    CloseHandle(h);
}

void ThreadCounts(benchmark::internal::Benchmark *b) {
    for (int n : {1, 2, 4, 8})
        if (n == 1 || static_cast<unsigned>(n) <= CoresFound()) b->Threads(n);
    b->UseRealTime()->Setup(StartOne);
}
BENCHMARK(BM_ScaleDirect)->Name("scale/direct")->Apply(ThreadCounts);
BENCHMARK(BM_Scale<false>)->Name("scale/one_drive")->Apply(ThreadCounts);
BENCHMARK(BM_Scale<true>)->Name("scale/many_drives")->Apply(ThreadCounts);

// The same forwarding threads while one more thread keeps calling the
// library: opening and closing a handle, or checking a card. Those calls
// write the library's tables; what they write next to what the forwarding
// path reads shows here as false sharing.
std::thread g_busy;
std::atomic<bool> g_busyStop{false};

template <int kind> void StartBusy(const benchmark::State &) {
    LibraryStartIn(1);
    if (kind == 0) return;
    g_busy = std::thread([] {
        while (!g_busyStop.load(std::memory_order_relaxed))
            benchmark::DoNotOptimize(kind == 1 ? InitFiniPair(26) : DDChkSDCard(26, 0));
    });
}

void StopBusy(const benchmark::State &) {
    g_busyStop.store(true);
    if (g_busy.joinable()) g_busy.join();
    g_busyStop.store(false);
}

template <int kind> void Busy(benchmark::internal::Benchmark *b) {
    b->Threads(static_cast<int>(BusyThreads()))->UseRealTime()->Setup(StartBusy<kind>)->Teardown(StopBusy);
}
BENCHMARK(BM_Scale<false>)->Name("busy/none")->Apply(Busy<0>);
BENCHMARK(BM_Scale<false>)->Name("busy/init_fini")->Apply(Busy<1>);
BENCHMARK(BM_Scale<false>)->Name("busy/chk_sdcard")->Apply(Busy<2>);

// ---- 3. Drive lock ----------------------------------------------------------------

void BM_LockPair(benchmark::State &state) {
    const uint32_t h = OpenHandle(1);
    if (LockPair(h) != DD_OK) state.SkipWithError("lock pair failed");
    for (auto _ : state) benchmark::DoNotOptimize(LockPair(h));
    CloseHandle(h);
}
BENCHMARK(BM_LockPair)->Name("lock/library_pair")->Setup(StartOne);

void BM_SemTwoPairs(benchmark::State &state) {
    support::Sem sem = support::SemCreate("vantrell_bench_uncontended", 1);
    if (!sem) state.SkipWithError("no semaphore");
    for (auto _ : state) {
        SemPair(sem);
        SemPair(sem);
    }
    support::SemClose(sem);
    support::SemRemove("vantrell_bench_uncontended");
}
BENCHMARK(BM_SemTwoPairs)->Name("lock/sem_two_pairs");

// Two processes: this one times its own rounds and adds the helper's counts
// of the same span. The figure is lock + unlock pairs whose lock was taken,
// per second, in both together; attempts per second beside it.
template <DuelKind kind> void BM_Duel(benchmark::State &state) {
    Duel duel(kind);
    duel.Go();
    const uint32_t pairsBefore = duel.HelperPairs(), attemptsBefore = duel.HelperAttempts();
    uint64_t pairs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) pairs += DuelRound(duel, kind);
    const auto t1 = std::chrono::steady_clock::now();
    const uint32_t helperPairs = duel.HelperPairs() - pairsBefore;
    const uint32_t helperAttempts = duel.HelperAttempts() - attemptsBefore;
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double allPairs = static_cast<double>(pairs) + helperPairs;
    const double attempts = static_cast<double>(state.iterations()) * AttemptsPerRound(kind) + helperAttempts;
    state.counters["pairs_per_s"] = allPairs / seconds;
    state.counters["attempts_per_s"] = attempts / seconds;
    state.counters["helper_share"] = allPairs > 0 ? helperPairs / allPairs : 0;
}
BENCHMARK(BM_Duel<DuelKind::Library>)->Name("duel/library")->UseRealTime()->Setup(StartOne);
BENCHMARK(BM_Duel<DuelKind::Sem>)->Name("duel/sem")->UseRealTime();
BENCHMARK(BM_Duel<DuelKind::SemPingPong>)->Name("duel/sem_pingpong")->UseRealTime();

// ---- 4. Start-up and survey ---------------------------------------------------

void StopAndEnter(const benchmark::State &state) {
    LibraryStop();
    std::error_code ec;
    std::filesystem::current_path(FolderOf(static_cast<int>(state.range(0))), ec);
}

bool StillLoaded(benchmark::State &state) {
    if (!AnyPluginLoaded(static_cast<int>(state.range(0)))) return false;
    state.SkipWithError("a plug-in is still loaded");
    return true;
}

void BM_StartStop(benchmark::State &state) {
    if (StillLoaded(state)) return;
    for (auto _ : state)
        if (StartStop() != DD_OK) state.SkipWithError("DDSysInit/DDSysFini failed");
}
BENCHMARK(BM_StartStop)->Name("start/library")->Arg(1)->Arg(16)->Arg(128)
    ->Setup(StopAndEnter)->Unit(benchmark::kMicrosecond);

void BM_LoadUnload(benchmark::State &state) {
    if (StillLoaded(state)) return;
    DirectSet set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!set.LoadAll()) state.SkipWithError("load failed");
        set.UnloadAll();
    }
}
BENCHMARK(BM_LoadUnload)->Name("start/direct")->Arg(1)->Arg(16)->Arg(128)
    ->Setup(StopAndEnter)->Unit(benchmark::kMicrosecond);

void Start128(const benchmark::State &) { LibraryStartIn(128); }

void BM_Enum(benchmark::State &state) {
    uint32_t mask = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DDEnumSDDrive(&mask));
        benchmark::DoNotOptimize(mask);
    }
}
BENCHMARK(BM_Enum)->Name("enum/library")->Setup(Start128);

void BM_EnumBare(benchmark::State &state) {
    BareSurvey survey(128);
    state.counters["calls"] = static_cast<double>(survey.calls.size());
    for (auto _ : state) benchmark::DoNotOptimize(survey.Replay());
}
BENCHMARK(BM_EnumBare)->Name("enum/bare")->Setup(Start128);

// ---- 5. Handles ---------------------------------------------------------------------

void BM_InitFini(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(InitFiniPair(1));
}
BENCHMARK(BM_InitFini)->Name("handle/library_pair")->Setup(StartOne);

void BM_PluginInitFini(benchmark::State &state) {
    const Plugin &p = DirectPlugin();
    for (auto _ : state) benchmark::DoNotOptimize(PluginInitFiniPair(p, 1));
}
BENCHMARK(BM_PluginInitFini)->Name("handle/plugin_pair")->Setup(StartOne);

// ---- 5b. Handles against the number open ----------------------------------------------
// The pair with n - 1 other handles open, the pair itself the n-th: its row
// is the lowest free one, n.

void HoldOthers(const benchmark::State &state) {
    LibraryStartIn(1);
    HoldHandlesOpen(static_cast<uint32_t>(state.range(0)) - 1);
}
void ReleaseOthers(const benchmark::State &) { HoldHandlesOpen(0); }

BENCHMARK(BM_InitFini)->Name("handle/open")->Arg(1)->Arg(50)->Arg(99)
    ->Setup(HoldOthers)->Teardown(ReleaseOthers);

} // namespace

int main(int argc, char **argv) {
    if (IsHelperCall(argc, argv)) return HelperMain(argc, argv);
    if (!PrepareFolders()) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("cores", std::to_string(CoresFound()));
    benchmark::AddCustomContext("platform", "native");
    benchmark::RunSpecifiedBenchmarks();
    LibraryStop();
    benchmark::Shutdown();
    return 0;
}
