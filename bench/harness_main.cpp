// The project's own timing harness: the same cases as the native Google
// Benchmark program, for the Windows build, which runs under Wine. Each case
// is calibrated to about g_targetSeconds per repetition and repeated
// g_repetitions times; the median goes into a JSON file laid out like Google
// Benchmark's, so one report script reads both.
//
// Usage: vantrell_bench_harness [--out FILE] [--filter PREFIX] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"

using namespace vb;
using Clock = std::chrono::steady_clock;

namespace {

double g_targetSeconds = 0.25;
int g_repetitions = 5;

volatile uint32_t g_sink;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Entry {
    std::string name;
    double ns;
    std::map<std::string, double> counters;
};
std::vector<Entry> g_results;
std::string g_filter;

bool Wanted(const std::string &name) { return name.compare(0, g_filter.size(), g_filter) == 0; }

void Report(const std::string &name, double ns, std::map<std::string, double> counters = {}) {
    std::printf("%-40s %14.1f ns", name.c_str(), ns);
    for (const auto &[k, v] : counters) std::printf("  %s=%.4g", k.c_str(), v);
    std::printf("\n");
    std::fflush(stdout);
    g_results.push_back({name, ns, std::move(counters)});
}

// Runs `body` n times and returns the seconds taken.
template <typename Body> double Run(Body &body, uint64_t n) {
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) body();
    return Seconds(t0, Clock::now());
}

// Nanoseconds per call of `body`, the median of the repetitions.
template <typename Body> void Time(const std::string &name, Body body) {
    if (!Wanted(name)) return;
    uint64_t n = 1;
    double s = Run(body, n);
    while (s < g_targetSeconds / 10) {
        n *= 10;
        s = Run(body, n);
    }
    n = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(n) * g_targetSeconds / s));
    std::vector<double> ns;
    for (int r = 0; r < g_repetitions; ++r) ns.push_back(Run(body, n) * 1e9 / static_cast<double>(n));
    Report(name, Median(ns));
}

// ---- Thread scaling: `threads` threads call for a fixed time; calls per
// second of all of them together --------------------------------------------
template <typename Body>
double ThreadRate(int threads, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<uint64_t> counts(static_cast<size_t>(threads) * 16);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            auto op = body(t); // per-thread setup, returns the call
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Results are summed in a local: a store to one shared word per
            // call would be false sharing of the harness's own.
            uint64_t n = 0;
            uint32_t sum = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 256; ++k) sum += op();
                n += 256;
            }
            counts[static_cast<size_t>(t) * 16] = n;
            g_sink = sum;
            op.finish();
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(g_targetSeconds));
    stop.store(true);
    for (std::thread &th : pool) th.join();
    const double s = Seconds(t0, Clock::now());
    uint64_t total = 0;
    for (int t = 0; t < threads; ++t) total += counts[static_cast<size_t>(t) * 16];
    return static_cast<double>(total) / s;
}

struct ForwardOp {
    uint32_t h;
    DDStatus operator()() const { return ReadForwarded(h); }
    void finish() const { CloseHandle(h); }
};
struct DirectOp {
    DDPlugArgs3Fn read;
    DDStatus operator()() const { return ReadDirect(read, 1); }
    void finish() const {}
};

template <typename MakeOp> void Scale(const std::string &base, MakeOp make) {
    for (int n : {1, 2, 4, 8}) {
        if (n > 1 && static_cast<unsigned>(n) > CoresFound()) break;
        const std::string name = base + "/real_time/threads:" + std::to_string(n);
        if (!Wanted(name)) continue;
        std::vector<double> rates;
        for (int r = 0; r < g_repetitions; ++r) rates.push_back(ThreadRate(n, make));
        const double rate = Median(rates);
        Report(name, 1e9 * n / rate, {{"items_per_second", rate}});
    }
}

// ---- Two processes ------------------------------------------------------------
void DuelCase(const std::string &name, DuelKind kind) {
    if (!Wanted(name)) return;
    std::vector<double> rates, shares;
    for (int r = 0; r < g_repetitions; ++r) {
        Duel duel(kind);
        duel.Go();
        const uint32_t before = duel.HelperPairs();
        uint64_t rounds = 0;
        const auto t0 = Clock::now();
        auto t1 = t0;
        do {
            for (int k = 0; k < 64; ++k) DuelRound(duel, kind);
            rounds += 64;
            t1 = Clock::now();
        } while (Seconds(t0, t1) < g_targetSeconds);
        const uint32_t helper = duel.HelperPairs() - before;
        const double pairs = static_cast<double>(rounds) * PairsPerRound(kind) + helper;
        rates.push_back(pairs / Seconds(t0, t1));
        shares.push_back(helper / pairs);
    }
    const double rate = Median(rates);
    Report(name, 1e9 / rate, {{"pairs_per_s", rate}, {"helper_share", Median(shares)}});
}

void WriteJson(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f, "{\n  \"context\": {\"platform\": \"wine\", \"cores\": \"%u\"},\n  \"benchmarks\": [\n",
                 CoresFound());
    for (size_t i = 0; i < g_results.size(); ++i) {
        const Entry &e = g_results[i];
        std::fprintf(f,
                     "    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
                     "\"aggregate_name\": \"median\", \"real_time\": %.6g, \"time_unit\": \"ns\"",
                     e.name.c_str(), e.name.c_str(), e.ns);
        for (const auto &[k, v] : e.counters) std::fprintf(f, ", \"%s\": %.6g", k.c_str(), v);
        std::fprintf(f, "}%s\n", i + 1 < g_results.size() ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

} // namespace

int main(int argc, char **argv) {
    if (IsHelperCall(argc, argv)) return HelperMain(argc, argv);
    std::string out = "harness.json";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_targetSeconds = 0.05;
            g_repetitions = 2;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--out") == 0) {
            out = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--filter") == 0) {
            g_filter = argv[++i];
        }
    }
    if (!PrepareFolders()) return 2;
    const std::string outPath = std::filesystem::absolute(out).string();
    std::printf("cores found: %u\n", CoresFound());

    // 1. Forwarded card operation.
    LibraryStartIn(1);
    {
        const DDPlugArgs3Fn read = DirectPlugin().SecureRead();
        Time("fwd/direct", [read] { g_sink = ReadDirect(read, 1); });
        const uint32_t h = OpenHandle(1);
        Time("fwd/library", [h] { g_sink = ReadForwarded(h); });
        CloseHandle(h);
    }

    // 2. Thread scaling.
    Scale("scale/direct", [](int) { return DirectOp{DirectPlugin().SecureRead()}; });
    Scale("scale/one_drive", [](int) { return ForwardOp{OpenHandle(1)}; });
    Scale("scale/many_drives", [](int t) { return ForwardOp{OpenHandle(1 + static_cast<uint32_t>(t))}; });

    // 3. Drive lock.
    {
        const uint32_t h = OpenHandle(1);
        if (LockPair(h) != DD_OK) std::fprintf(stderr, "bench: lock pair failed\n");
        Time("lock/library_pair", [h] { g_sink = LockPair(h); });
        CloseHandle(h);
        const std::string semName = "vantrell_bench_uncontended";
        Sem sem = SemCreate(semName, 1);
        Time("lock/sem_pair", [sem] { SemPair(sem); });
        Time("lock/sem_two_pairs", [sem] {
            SemPair(sem);
            SemPair(sem);
        });
        SemClose(sem);
    }
    DuelCase("duel/library", DuelKind::Library);
    DuelCase("duel/sem", DuelKind::Sem);
    DuelCase("duel/sem_pingpong", DuelKind::SemPingPong);

    // 5. Handles (before the start-up cases, which leave the library stopped).
    {
        Time("handle/library_pair", [] { g_sink = InitFiniPair(1); });
        const Plugin &p = DirectPlugin();
        Time("handle/plugin_pair", [&p] { g_sink = PluginInitFiniPair(p, 1); });
    }

    // 4. Start-up and survey.
    LibraryStop();
    DirectPluginRelease();
    for (int count : kPluginCounts) {
        std::error_code ec;
        std::filesystem::current_path(FolderOf(count), ec);
        const std::string arg = "/" + std::to_string(count);
        Time("start/library" + arg, [] { g_sink = StartStop(); });
        DirectSet set(count);
        Time("start/direct" + arg, [&set] {
            set.LoadAll();
            set.UnloadAll();
        });
    }
    LibraryStartIn(128);
    {
        uint32_t mask = 0;
        Time("enum/library", [&mask] { g_sink = DDEnumSDDrive(&mask) + mask; });
        BareSurvey survey(128);
        Time("enum/bare", [&survey] { g_sink = survey.Replay(); });
    }
    LibraryStop();

    WriteJson(outPath);
    return 0;
}
