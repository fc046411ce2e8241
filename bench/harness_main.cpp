// The project's own timing harness: the same cases as the native Google
// Benchmark program, for the Windows build, which runs under Wine.
//
// Cases come in groups that share a start state (the library running with
// one plug-in, stopped, running with 128). The cases of a group are sampled
// in turn, one repetition each, g_repetitions rounds: a library case and its
// baseline then see the same machine, however busy it is. A timed case is
// calibrated once to about g_targetSeconds per repetition. The medians go
// into a JSON file laid out like Google Benchmark's, so one report script
// reads both.
//
// Usage: vantrell_bench_harness [--out FILE] [--filter PREFIX] [--quick]
//                               [--part single|threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"

using namespace vb;
using Clock = std::chrono::steady_clock;

namespace {

// Times cases in groups and writes their medians. A Case wraps one repetition as a function
// returning a Sample; Timed builds it from a plain call, AddScaling and AddBusy from ThreadRate,
// DuelCase from a second process. RunGroup takes the samples in turn and reduces them to an Entry
// in g_results, which WriteJson writes out at the end. The order of the groups in main matters,
// because each relies on the library state set just before it: one plug-in, stopped, then 128.
double g_targetSeconds = 0.25;
int g_repetitions = 5;
std::string g_filter;

// Results of the timed calls go here; a volatile store has to be carried out, so the compiler
// cannot drop the value as unused.
volatile uint32_t g_sink;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty. An even
// number of values yields the upper of the middle two: {3, 9} gives 9, so with the two repetitions
// of --quick the median is the slower one.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- Cases and groups -----------------------------------------------------------

using Counters = std::map<std::string, double>;
struct Sample {
    double ns; // per operation
    Counters counters;
};
// The function may keep state between repetitions, as Timed does with its calibrated count.
struct Case {
    std::string name;
    std::function<Sample()> sample; // one repetition
};

struct Entry {
    std::string name;
    double ns; // median
    Counters counters;
    double minNs = 0, maxNs = 0; // fastest and slowest repetition
};
std::vector<Entry> g_results;

// "single": the cases on one thread of one process; "threads": the scaling
// and two-process cases; empty: all.
std::string g_part;

// Goes by the name's prefix, so a new multi-threaded case has to use one of these three to land in
// the right part.
bool ManyThreads(const std::string &name) {
    return name.rfind("scale/", 0) == 0 || name.rfind("busy/", 0) == 0 || name.rfind("duel/", 0) == 0;
}

// Part and filter both have to agree. The filter is compared with the start of the name: "fwd/"
// selects fwd/direct and fwd/library, and an empty filter selects everything.
bool Wanted(const std::string &name) {
    if (g_part == "single" && ManyThreads(name)) return false;
    if (g_part == "threads" && !ManyThreads(name)) return false;
    return name.compare(0, g_filter.size(), g_filter) == 0;
}

void Report(const Entry &e) {
    std::printf("%-40s %14.1f ns", e.name.c_str(), e.ns);
    for (const auto &[k, v] : e.counters) std::printf("  %s=%.4g", k.c_str(), v);
    std::printf("\n");
    std::fflush(stdout);
    g_results.push_back(e);
}

// Holds pointers into the caller's vector, which outlives the call. Filtering happens here, so the
// state a group needs is set up by main even when none of its cases is wanted.
void RunGroup(const std::vector<Case> &all) {
    std::vector<const Case *> cases;
    for (const Case &c : all)
        if (Wanted(c.name)) cases.push_back(&c);
    std::vector<std::vector<Sample>> got(cases.size());
    // Repetitions are the outer loop: with cases A and B the order is A B A B, not A A B B, so a
    // slow spell of the machine hits both.
    for (int r = 0; r < g_repetitions; ++r)
        for (size_t i = 0; i < cases.size(); ++i) got[i].push_back(cases[i]->sample());
    for (size_t i = 0; i < cases.size(); ++i) {
        Entry e{cases[i]->name, 0, {}};
        std::vector<double> ns;
        for (const Sample &s : got[i]) ns.push_back(s.ns);
        e.ns = Median(ns);
        e.minNs = *std::min_element(ns.begin(), ns.end());
        e.maxNs = *std::max_element(ns.begin(), ns.end());
        // The first repetition decides the keys, and at() throws if a later one lacks a key, so a
        // case must return the same counters each time. Every counter gets a median of its own,
        // which may come from another repetition than the median time.
        for (const auto &[key, _] : got[i].front().counters) {
            std::vector<double> v;
            for (const Sample &s : got[i]) v.push_back(s.counters.at(key));
            e.counters[key] = Median(v);
        }
        Report(e);
    }
}

// Runs `body` n times and returns the seconds taken.
template <typename Body> double Run(Body &body, uint64_t n) {
    // The body is a template parameter, not a std::function, so the compiler can inline it and no
    // indirect call is added to short operations.
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) body();
    return Seconds(t0, Clock::now());
}

// A case that calls `body` in a loop; `prepare`, untimed, runs before each
// repetition.
template <typename Body>
Case Timed(const std::string &name, Body body, std::function<void()> prepare = {}) {
    // Shared, because a Case is copied on its way into a vector: all copies of the function then
    // see the one calibrated count.
    auto n = std::make_shared<uint64_t>(0);
    return {name, [=]() mutable {
                // Runs once per repetition and before the calibration too, so the calls are
                // calibrated in the same state in which they are timed.
                if (prepare) prepare();
                if (*n == 0) {
                    uint64_t k = 1;
                    double s = Run(body, k);
                    // Grows the trial tenfold until it takes a tenth of the target, then scales it
                    // up. With a target of 0.25 s, a trial of 1,000,000 calls taking 0.04 s gives
                    // n = 6,250,000. A single call that takes 0.5 s would scale to 0, which the
                    // max raises to 1.
                    while (s < g_targetSeconds / 10) {
                        k *= 10;
                        s = Run(body, k);
                    }
                    *n = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(k) * g_targetSeconds / s));
                }
                // A fresh run of n calls; the calibration trials are not part of the result.
                return Sample{Run(body, *n) * 1e9 / static_cast<double>(*n), {}};
            }};
}

// ---- Thread scaling: `threads` threads call for a fixed time; calls per
// second of all of them together --------------------------------------------
template <typename MakeOp> double ThreadRate(int threads, MakeOp make) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    // Sixteen 8-byte counters per thread put the used ones 128 bytes apart, so threads do not
    // write to the same cache line.
    std::vector<uint64_t> counts(static_cast<size_t>(threads) * 16);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Called inside the thread and before ready is raised, so opening a handle is not
            // timed.
            auto op = make(t); // per-thread setup, returns the call
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Results are summed in a local: a store to one shared word per
            // call would be false sharing of the harness's own.
            uint64_t n = 0;
            uint32_t sum = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // Calls go in blocks of 256 between two looks at stop, which spreads the cost of
                // the check thinly over them.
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
    // Taken after the joins, because a thread finishes its block of 256 after stop and those calls
    // are in the total. The time of finish() is included as well.
    const double s = Seconds(t0, Clock::now());
    uint64_t total = 0;
    for (int t = 0; t < threads; ++t) total += counts[static_cast<size_t>(t) * 16];
    return static_cast<double>(total) / s;
}

// Owns its handle: the make function opens it, and finish closes it in the same thread after the
// count is stored.
struct ForwardOp {
    uint32_t h;
    DDStatus operator()() const { return ReadForwarded(h); }
    void finish() const { CloseHandle(h); }
};
// Nothing to release, since the directly loaded plug-in is shared and stays loaded.
struct DirectOp {
    DDPlugArgs3Fn read;
    DDStatus operator()() const { return ReadDirect(read, 1); }
    void finish() const {}
};

template <typename MakeOp> void AddScaling(std::vector<Case> &cases, const std::string &base, MakeOp make) {
    for (int n : {1, 2, 4, 8}) {
        // The case with one thread is added on any machine, larger ones up to the number of cores:
        // 6 cores give 1, 2 and 4.
        if (n > 1 && static_cast<unsigned>(n) > CoresFound()) break;
        cases.push_back({base + "/real_time/threads:" + std::to_string(n), [n, make] {
                             const double rate = ThreadRate(n, make);
                             // Time per call as one thread sees it: 4 threads making 20,000,000
                             // calls a second together give 200 ns. Perfect scaling therefore
                             // keeps this figure level as threads are added.
                             return Sample{1e9 * n / rate, {{"items_per_second", rate}}};
                         }});
    }
}

// The forwarding threads again, with one more thread that keeps calling the
// library beside them: nothing (kind 0), DDInit + DDFini (1), DDChkSDCard (2).
void AddBusy(std::vector<Case> &cases, const std::string &name, int kind) {
    // The thread count in the name depends on the machine, so names can differ between two
    // computers.
    cases.push_back({name + "/real_time/threads:" + std::to_string(BusyThreads()), [kind] {
                         std::atomic<bool> stop{false};
                         std::thread busy;
                         if (kind != 0)
                             busy = std::thread([&stop, kind] {
                                 while (!stop.load(std::memory_order_relaxed))
                                     g_sink = kind == 1 ? InitFiniPair(26) : DDChkSDCard(26, 0);
                             });
                         const int n = static_cast<int>(BusyThreads());
                         const double rate = ThreadRate(n, [](int) { return ForwardOp{OpenHandle(1)}; });
                         stop.store(true);
                         // The thread refers to the local stop flag, so it must end before this
                         // function returns. With kind 0 no thread was started and there is
                         // nothing to join.
                         if (busy.joinable()) busy.join();
                         return Sample{1e9 * n / rate, {{"items_per_second", rate}}};
                     }});
}

// ---- Two processes ------------------------------------------------------------
Case DuelCase(const std::string &name, DuelKind kind) {
    return {name, [kind] {
                // A new duel for each repetition: the helper starts afresh, and its start and exit
                // lie outside the timed loop.
                Duel duel(kind);
                duel.Go();
                // The helper may already be running after Go, so its counts are taken as a
                // starting point instead of being assumed zero.
                const uint32_t pairsBefore = duel.HelperPairs(), attemptsBefore = duel.HelperAttempts();
                uint64_t rounds = 0, pairs = 0;
                const auto t0 = Clock::now();
                auto t1 = t0;
                do {
                    // The clock is read once per 64 rounds, which keeps its cost small beside the
                    // locks.
                    for (int k = 0; k < 64; ++k) pairs += DuelRound(duel, kind);
                    rounds += 64;
                    t1 = Clock::now();
                } while (Seconds(t0, t1) < g_targetSeconds);
                // Unsigned subtraction stays right if the counter wraps once: from 4294967290 to
                // 10 is 16.
                const uint32_t helperPairs = duel.HelperPairs() - pairsBefore;
                const uint32_t helperAttempts = duel.HelperAttempts() - attemptsBefore;
                const double allPairs = static_cast<double>(pairs) + helperPairs;
                // In ping-pong the helper leaves its counters at zero, and this side counts two
                // attempts per round for both processes; in the other kinds each side counts its
                // own.
                const double attempts = static_cast<double>(rounds) * AttemptsPerRound(kind) + helperAttempts;
                const double s = Seconds(t0, t1);
                // The floor of one pair avoids a division by zero when every lock attempt was
                // refused.
                return Sample{1e9 * s / std::max(allPairs, 1.0),
                              {{"pairs_per_s", allPairs / s},
                               {"attempts_per_s", attempts / s},
                               {"helper_share", allPairs > 0 ? helperPairs / allPairs : 0}}};
            }};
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
        // The comma is unconditional because the min and max records of the same case follow.
        std::fprintf(f, "},\n");
        // Two more records per case. The comma is left out after the max of the last case: agg[1]
        // is 'i' in "min" and 'a' in "max", so the min record keeps its comma even there.
        for (const auto &[agg, v] : {std::pair<const char *, double>{"min", e.minNs}, {"max", e.maxNs}})
            std::fprintf(f,
                         "    {\"name\": \"%s_%s\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
                         "\"aggregate_name\": \"%s\", \"real_time\": %.6g, \"time_unit\": \"ns\"}%s\n",
                         e.name.c_str(), agg, e.name.c_str(), agg, v,
                         i + 1 < g_results.size() || agg[1] == 'i' ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

// The untimed step before each repetition of a start-up case. Finding a copy still loaded means
// the case before it did not release its plug-ins, and the run ends.
void EnterFolder(int plugins) {
    std::error_code ec;
    std::filesystem::current_path(FolderOf(plugins), ec);
    if (AnyPluginLoaded(plugins)) {
        std::fprintf(stderr, "bench: a plug-in of p%d is still loaded\n", plugins);
        std::exit(2);
    }
}

} // namespace

int main(int argc, char **argv) {
    // The helper of a duel is this same program, so this has to come before any option handling or
    // folder work; PrepareFolders would delete the plug-ins in use.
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
        } else if (i + 1 < argc && std::strcmp(argv[i], "--part") == 0) {
            g_part = argv[++i];
        }
    }
    // Also the first call that needs the run folder, so its path is fixed here, before
    // LibraryStartIn leaves it.
    if (!PrepareFolders()) return 2;
    // Made absolute now, because the current folder has changed several times by the time the file
    // is written.
    const std::string outPath = std::filesystem::absolute(out).string();
    std::printf("cores found: %u\n", CoresFound());

    // The library running with one plug-in: forwarding, scaling, lock,
    // handles.
    LibraryStartIn(1);
    {
        const DDPlugArgs3Fn read = DirectPlugin().SecureRead();
        const uint32_t h = OpenHandle(1);
        const Plugin &p = DirectPlugin();
        const std::string semName = "vantrell_bench_uncontended";
        support::Sem sem = support::SemCreate(semName, 1);
        // Checked once by hand, since the timed body stores the status without looking at it.
        if (LockPair(h) != DD_OK) std::fprintf(stderr, "bench: lock pair failed\n");
        RunGroup({
            Timed("fwd/direct", [read] { g_sink = ReadDirect(read, 1); }),
            Timed("fwd/library", [h] { g_sink = ReadForwarded(h); }),
            Timed("lock/library_pair", [h] { g_sink = LockPair(h); }),
            Timed("lock/sem_pair", [sem] { SemPair(sem); }),
            Timed("lock/sem_two_pairs", [sem] {
                SemPair(sem);
                SemPair(sem);
            }),
            Timed("handle/library_pair", [] { g_sink = InitFiniPair(1); }),
            Timed("handle/plugin_pair", [&p] { g_sink = PluginInitFiniPair(p, 1); }),
        });
        support::SemClose(sem);
        // Closed before the next group, so that the handles held by HoldHandlesOpen are the only
        // others open there.
        CloseHandle(h);

        // DDInit+DDFini with n - 1 other handles open, the pair the n-th.
        std::vector<Case> open;
        // n = 1, 50 and 99 hold 0, 49 and 98 handles. The prepare step sets the number again for
        // each repetition, as the cases of the group take turns.
        for (uint32_t n : {1u, 50u, 99u})
            open.push_back(Timed("handle/open/" + std::to_string(n), [] { g_sink = InitFiniPair(1); },
                                 [n] { HoldHandlesOpen(n - 1); }));
        RunGroup(open);
        HoldHandlesOpen(0);

        std::vector<Case> scaling;
        AddScaling(scaling, "scale/direct", [](int) { return DirectOp{DirectPlugin().SecureRead()}; });
        AddScaling(scaling, "scale/one_drive", [](int) { return ForwardOp{OpenHandle(1)}; });
        // Thread t takes drive 1 + t, so eight threads use drives 1 to 8, against scale/one_drive
        // where all share drive 1.
        AddScaling(scaling, "scale/many_drives",
                   [](int t) { return ForwardOp{OpenHandle(1 + static_cast<uint32_t>(t))}; });
        RunGroup(scaling);

        std::vector<Case> busy;
        AddBusy(busy, "busy/none", 0);
        AddBusy(busy, "busy/init_fini", 1);
        AddBusy(busy, "busy/chk_sdcard", 2);
        RunGroup(busy);

        // The library still runs with one plug-in, so the LibraryStartIn(1) inside Duel returns at
        // once.
        RunGroup({DuelCase("duel/library", DuelKind::Library), DuelCase("duel/sem", DuelKind::Sem),
                  DuelCase("duel/sem_pingpong", DuelKind::SemPingPong)});
    }

    // The library stopped, the plug-ins unloaded: start-up.
    LibraryStop();
    {
        std::vector<Case> start;
        std::vector<std::shared_ptr<DirectSet>> sets;
        for (int count : kPluginCounts) {
            const std::string arg = "/" + std::to_string(count);
            // Holds paths and empty slots at this point; files are loaded inside the timed body.
            // The lambda's shared pointer keeps the set alive as long as the case.
            auto set = std::make_shared<DirectSet>(count);
            start.push_back(Timed("start/library" + arg, [] { g_sink = StartStop(); },
                                  [count] { EnterFolder(count); }));
            start.push_back(Timed("start/direct" + arg, [set] {
                set->LoadAll();
                set->UnloadAll();
            }, [count] { EnterFolder(count); }));
        }
        RunGroup(start);
    }

    // The library running with 128 plug-ins: the survey.
    LibraryStartIn(128);
    {
        uint32_t mask = 0;
        // Made after the library has started and destroyed at the end of this block, before
        // LibraryStop.
        BareSurvey survey(128);
        RunGroup({
            Timed("enum/library", [&mask] { g_sink = DDEnumSDDrive(&mask) + mask; }),
            Timed("enum/bare", [&survey] { g_sink = survey.Replay(); }),
        });
    }
    LibraryStop();

    WriteJson(outPath);
    return 0;
}
