// The drive lock contended by 1, 2, 4 and 8 processes on one drive, beside
// the platform's own semaphore taken the same way by as many processes.
// Each process is this program again (--crowd-worker); all loop on their
// lock until told to stop and count, in a shared block, their pairs whose
// lock was taken, all their attempts and their thread's context switches.
// The library's cases and the semaphore's alternate within each
// repetition, so that both see the same moments of a busy machine.
//
// Usage: vantrell_crowd [--quick] [--ms N] [--reps N] [--out FILE]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cases.h"
#include "support/clock.h"

using namespace vb;

namespace {

// Measures how a lock's cost grows with the number of processes wanting it. For each sample RunOne
// creates a fresh shared block, spawns the workers, opens the gate with go, sleeps, closes it with
// stop and adds up the workers' slots. WorkerMain is the other end: it raises ready after its
// setup, counts in locals while it loops, and publishes the totals before raising done. The parent
// itself takes no lock, so the figures come from the workers alone.
constexpr int kMaxProcs = 8;
// No count may exceed kMaxProcs: the slots are a fixed array, and a worker refuses an index beyond
// it.
constexpr int kProcCounts[] = {1, 2, 4, 8};
// One minute, for the waits on ready and done and for the exit of a worker.
constexpr uint32_t kSetupLimitMs = 60000;

// One worker writes one slot, and the 64-byte alignment keeps neighbouring workers off each
// other's cache line.
struct alignas(64) CrowdSlot {
    std::atomic<uint32_t> ready, done, failed;
    std::atomic<uint64_t> pairs, attempts;
    std::atomic<int64_t> switches;
};
// The two flags have lines of their own, so polling stop in the loop does not touch a line that
// carries other data.
struct CrowdBlock {
    alignas(64) std::atomic<uint32_t> go;
    alignas(64) std::atomic<uint32_t> stop;
    CrowdSlot slot[kMaxProcs];
};

struct Sample {
    std::string kind;
    int procs;
    double seconds;
    uint64_t pairs, attempts;
    int64_t switches; // -1: not known
};

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "crowd: %s\n", what);
    std::exit(1);
}

// Bounded: a worker that never comes is a failed run, not a hang.
bool WaitAll(const CrowdBlock *b, int procs, std::atomic<uint32_t> CrowdSlot::*flag) {
    // One deadline for the whole set, not one per worker. The member pointer lets the same loop
    // wait for ready or for done.
    const uint64_t until = support::NowMs() + kSetupLimitMs;
    for (int i = 0; i < procs; ++i)
        while ((b->slot[i].*flag).load(std::memory_order_acquire) == 0) {
            // A worker that reports failure ends the wait at once instead of using up the minute.
            if (b->slot[i].failed.load(std::memory_order_acquire)) return false;
            if (support::NowMs() > until) return false;
            support::SleepMs(1);
        }
    return true;
}

Sample RunOne(const std::string &kind, int procs, uint32_t ms) {
    static unsigned serial = 0;
    const std::string name =
        "vantrell_crowd_" + std::to_string(support::ProcessId()) + "_" + std::to_string(++serial);
    auto *b = static_cast<CrowdBlock *>(support::SharedCreate(name, sizeof(CrowdBlock)));
    if (!b) Fail("cannot create the shared block");
    support::Sem sem = nullptr;
    // The count of 1 makes the semaphore a free lock. It must exist before the workers start,
    // since they open it by name.
    if (kind == "sem" && !(sem = support::SemCreate(name + "_s", 1))) Fail("cannot create the semaphore");

    std::vector<support::Process> workers;
    for (int i = 0; i < procs; ++i) {
        workers.push_back(support::SpawnSelf({"--crowd-worker", kind, name, std::to_string(i), FolderOf(1)}));
        if (!workers.back().Started()) Fail("cannot start a worker");
    }
    // All workers are set up before the clock starts, so process creation and DDSysInit stay
    // outside the timed window.
    if (!WaitAll(b, procs, &CrowdSlot::ready)) Fail("a worker did not get ready");
    const uint64_t t0 = support::NowUs();
    b->go.store(1, std::memory_order_release);
    support::SleepMs(ms);
    b->stop.store(1, std::memory_order_release);
    // The window is measured, not taken as ms, because a sleep may last longer than asked.
    const uint64_t t1 = support::NowUs();
    // Counts are complete once done is seen; the exit codes are then checked as well, before
    // anything is read from the slots.
    if (!WaitAll(b, procs, &CrowdSlot::done)) Fail("a worker did not finish");
    for (support::Process &p : workers)
        if (support::WaitExit(p, kSetupLimitMs) != 0) Fail("a worker failed");

    Sample s{kind, procs, static_cast<double>(t1 - t0) / 1e6, 0, 0, 0};
    for (int i = 0; i < procs; ++i) {
        s.pairs += b->slot[i].pairs.load();
        s.attempts += b->slot[i].attempts.load();
        const int64_t sw = b->slot[i].switches.load();
        // One unknown value makes the sum unknown and it stays so: 12, -1, 5 gives -1, not 16.
        s.switches = (sw < 0 || s.switches < 0) ? -1 : s.switches + sw;
    }
    if (sem) {
        support::SemClose(sem);
        support::SemRemove(name + "_s");
    }
    support::SharedClose(b, sizeof(CrowdBlock));
    support::SharedRemove(name);
    return s;
}

// argv: --crowd-worker <kind> <block name> <index> <folder of one plug-in>
int WorkerMain(char **argv) {
    const std::string kind = argv[2], name = argv[3];
    const int index = std::atoi(argv[4]);
    // Checked before the slot is addressed; a bad index can be reported through the exit code
    // alone.
    if (index < 0 || index >= kMaxProcs) return 3;
    auto *b = static_cast<CrowdBlock *>(support::SharedOpen(name, sizeof(CrowdBlock)));
    if (!b) return 4;
    CrowdSlot &me = b->slot[index];
    uint32_t h = 0;
    support::Sem sem = nullptr;
    if (kind == "library") {
        std::error_code ec;
        std::filesystem::current_path(argv[5], ec);
        if (ec || DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) {
            // Raised so that the parent's WaitAll stops early; the exit code would not be looked
            // at until later.
            me.failed.store(1);
            return 5;
        }
    } else if (!(sem = support::SemOpen(name + "_s"))) {
        me.failed.store(1);
        return 6;
    }
    me.ready.store(1, std::memory_order_release);
    while (b->go.load(std::memory_order_acquire) == 0) support::YieldNow();

    uint64_t pairs = 0, attempts = 0;
    // Read after the gate opens, so switches caused by yielding while waiting are not counted.
    const int64_t sw0 = support::ThreadSwitches();
    if (kind == "library") {
        while (!b->stop.load(std::memory_order_relaxed)) {
            // The unlock follows a refused lock too, so each attempt is the same two calls.
            if (DDLockDrive(h) == DD_OK) ++pairs;
            DDUnlockDrive(h);
            ++attempts;
        }
    } else {
        while (!b->stop.load(std::memory_order_relaxed)) {
            SemPair(sem);
            ++pairs;
            ++attempts;
        }
    }
    const int64_t sw1 = support::ThreadSwitches();
    // Stored once after the loop: a shared store per round would add its own cost to what is
    // measured.
    me.pairs.store(pairs);
    me.attempts.store(attempts);
    me.switches.store(sw0 < 0 || sw1 < 0 ? -1 : sw1 - sw0);
    // Must be the last store to the slot. Its release pairs with the acquire in WaitAll and makes
    // the three totals visible to the parent.
    me.done.store(1, std::memory_order_release);

    if (kind == "library") {
        DDFini(h);
        DDSysFini();
    } else {
        support::SemClose(sem);
    }
    support::SharedClose(b, sizeof(CrowdBlock));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Comes before the options are read, as a worker's arguments are not options and would end in
    // the usage message.
    if (argc >= 6 && std::strcmp(argv[1], "--crowd-worker") == 0) return WorkerMain(argv);
    uint32_t ms = 400;
    int reps = 5;
    std::string out = "crowd.json";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options apply from left to right: "--quick --ms 200" runs 200 ms with 2 repetitions,
        // while "--ms 200 --quick" runs 100 ms.
        if (a == "--quick") ms = 100, reps = 2;
        else if (a == "--ms" && i + 1 < argc) ms = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--ms N] [--reps N] [--out FILE]\n", argv[0]);
            return 1;
        }
    }
    if (!PrepareFolders()) return 2;

    std::vector<Sample> samples;
    for (int r = 0; r < reps; ++r)
        for (int procs : kProcCounts) {
            // Which goes first alternates, so that neither always follows
            // the other's processes out.
            const char *order[2] = {"library", "sem"};
            // Odd repetitions run the semaphore first.
            if (r & 1) std::swap(order[0], order[1]);
            for (const char *kind : order) {
                samples.push_back(RunOne(kind, procs, ms));
                const Sample &s = samples.back();
                // The time is the window divided by the pairs of all workers together: 0.4 s with
                // 4,000,000 pairs is 100 ns, whatever the number of processes. An unknown switch
                // count prints as -1.
                std::fprintf(stderr, "crowd: %-7s %d procs: %8.1f ns/pair taken (%.1f ns/attempt), %.3f switches/pair\n",
                             kind, procs, s.pairs ? s.seconds * 1e9 / s.pairs : 0.0,
                             s.attempts ? s.seconds * 1e9 / s.attempts : 0.0,
                             s.pairs && s.switches >= 0 ? static_cast<double>(s.switches) / s.pairs : -1.0);
            }
        }

    // A relative name still means the run folder here, since the workers change folder and this
    // process does not.
    std::FILE *f = std::fopen(out.c_str(), "w");
    if (!f) Fail("cannot write the results");
    std::fprintf(f, "{\"cores\": %u, \"sem_kind\": \"%s\", \"ms\": %u, \"samples\": [\n", CoresFound(),
                 support::kSemKind, ms);
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample &s = samples[i];
        std::fprintf(f,
                     "  {\"kind\": \"%s\", \"procs\": %d, \"seconds\": %.6f, \"pairs\": %llu, "
                     "\"attempts\": %llu, \"switches\": %lld}%s\n",
                     s.kind.c_str(), s.procs, s.seconds, static_cast<unsigned long long>(s.pairs),
                     static_cast<unsigned long long>(s.attempts), static_cast<long long>(s.switches),
                     i + 1 < samples.size() ? "," : "");
    }
    std::fprintf(f, "]}\n");
    std::fclose(f);
    LibraryStop();
    return 0;
}
