// Mutual-exclusion stress: P processes x T threads x C cycles over D drives.
// Each cycle takes a drive's lock (retrying while it is held), does a
// deliberately non-atomic read-increment-write of the drive's counter in
// shared memory and checks an owner word for overlap, then unlocks. The
// counters must add up to P x T x C exactly, with no overlap seen.
//
//   mutex_stress [P T C D]      runs the whole test (parent); each process is
//                               the helper mutex_stress_child
#include <cinttypes>
#include <memory>
#include <thread>
#include <vector>

#include "fault_common.h"
#include "helper_process.h"

using namespace vtf;

namespace {

struct alignas(64) DriveCell {
    uint32_t owner;   // plain accesses: the drive lock is what guards them
    uint32_t counter;
};

// Every wait is bounded, so that a lost wake-up fails the run within
// seconds: a lock or unlock call that takes this long has sat out a wait of
// the library's, a drive that stays taken this long was never given back,
// and a run whose progress stands still this long is stuck.
constexpr uint64_t kSlowCallMs = 5000;
constexpr uint64_t kStuckMs = 15000;

struct Ledger {
    ChildReport report;  // failures: unexpected results; progress: cycles
                         // completed, added every kProgressStep
    uint32_t overlaps;   // atomic
    uint64_t retries;    // atomic: DDLockDrive answered DD_ERR_ALREADY_LOCKED
    uint64_t done;       // atomic: cycles completed
    DriveCell drives[kFaultDrives + 1];
};

void Critical(Ledger *L, uint32_t drive, uint32_t me) {
    volatile uint32_t *owner = &L->drives[drive].owner;
    volatile uint32_t *counter = &L->drives[drive].counter;
    if (*owner != 0) Word32(L->overlaps).fetch_add(1);
    *owner = me;
    const uint32_t v = *counter;
    *counter = v + 1;
    if (*owner != me) Word32(L->overlaps).fetch_add(1);
    *owner = 0;
}

constexpr uint64_t kProgressStep = 256;

// A lock or unlock call, timed: a slow one is reported and counts as failed.
DDStatus TimedCall(Ledger *L, DDStatus (*call)(uint32_t), const char *name, uint32_t handle) {
    const uint64_t t0 = support::NowMs();
    const DDStatus s = call(handle);
    const uint64_t took = support::NowMs() - t0;
    if (took >= kSlowCallMs)
        ReportFailure(L->report, "%s(%u) took %llu ms: a wake-up was lost", name, handle,
                      static_cast<unsigned long long>(took));
    return s;
}

void Worker(Ledger *L, uint32_t me, uint64_t cycles, uint32_t drives, const uint32_t *handles) {
    Rng rng(me * 0x9E3779B97F4A7C15ull + support::ProcessId());
    uint64_t retries = 0;
    for (uint64_t i = 0; i < cycles; ++i) {
        if (i % kProgressStep == 0 && i) AddProgress(L->report, kProgressStep);
        const uint32_t k = rng.Below(drives);
        DDStatus s;
        const uint64_t giveUp = support::NowMs() + kStuckMs;
        while ((s = TimedCall(L, DDLockDrive, "DDLockDrive", handles[k])) == DD_ERR_ALREADY_LOCKED) {
            ++retries;
            if (retries % 1024 == 0 && support::NowMs() > giveUp) {
                ReportFailure(L->report, "drive %u stayed locked for %llu ms", k + 1,
                              static_cast<unsigned long long>(kStuckMs));
                return;
            }
            support::YieldNow();
        }
        if (s != DD_OK) {
            ReportFailure(L->report, "DDLockDrive(%u): %s (0x%X)", handles[k], StatusName(s), s);
            return;
        }
        Critical(L, k + 1, me);
        s = TimedCall(L, DDUnlockDrive, "DDUnlockDrive", handles[k]);
        if (s != DD_OK) {
            ReportFailure(L->report, "DDUnlockDrive(%u): %s (0x%X)", handles[k], StatusName(s), s);
            return;
        }
    }
    Word64(L->retries).fetch_add(retries);
    Word64(L->done).fetch_add(cycles);
}

} // namespace

// One process of the run: args LEDGER INDEX THREADS CYCLES DRIVES.
VTT_HELPER(mutex_stress_child) {
    const std::string &ledgerPath = args.at(0);
    const auto index = static_cast<uint32_t>(ArgU64(args, 1, 0));
    const auto threads = static_cast<uint32_t>(ArgU64(args, 2, 1));
    const uint64_t cycles = ArgU64(args, 3, 1);
    const auto drives = static_cast<uint32_t>(ArgU64(args, 4, 1));
    auto *L = OpenLedger<Ledger>(ledgerPath);
    if (!L) VTF_FAIL("child %u: cannot map %s", index, ledgerPath.c_str());
    VTF_EXPECT_CODE(DDSysInit(), DD_OK);
    // A lock belongs to (process, handle): each thread has its own handles.
    std::vector<uint32_t> handles(threads * drives);
    for (uint32_t t = 0; t < threads; ++t)
        for (uint32_t d = 0; d < drives; ++d)
            VTF_EXPECT_CODE(DDInit(&handles[t * drives + d], d + 1), DD_OK);
    Arrive(L->report);
    if (!WaitGo(L->report, kStuckMs)) VTF_FAIL("child %u: the start signal never came", index);
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back(Worker, L, (index + 1) << 8 | (t + 1), cycles, drives, &handles[t * drives]);
    for (std::thread &th : pool) th.join();
    for (uint32_t h : handles) VTF_EXPECT_CODE(DDFini(h), DD_OK);
    VTF_EXPECT_CODE(DDSysFini(), DD_OK);
    return 0;
}

namespace {

int Parent(uint32_t procs, uint32_t threads, uint64_t cycles, uint32_t drives) {
    if (drives < 1 || drives > kFaultDrives) VTF_FAIL("drives must be 1 to %u", kFaultDrives);
    const std::string path = LedgerPath("mutex_stress");
    auto *L = CreateLedger<Ledger>(path);
    if (!L) VTF_FAIL("cannot create %s", path.c_str());
    std::vector<std::unique_ptr<vtt::Child>> kids;
    for (uint32_t p = 0; p < procs; ++p) {
        kids.push_back(std::make_unique<vtt::Child>(
            "mutex_stress_child", std::vector<std::string>{path, std::to_string(p), std::to_string(threads),
                                                           std::to_string(cycles), std::to_string(drives)}));
        if (!kids.back()->Started()) VTF_FAIL("cannot start process %u", p);
    }
    if (!WaitReady(L->report, procs, 120000)) VTF_FAIL("processes did not get ready");
    const uint64_t start = support::NowMs();
    OpenGate(L->report);
    // Waits while the run makes progress; a stuck run is ended.
    uint64_t lastProgress = 0, lastChange = support::NowMs();
    for (;;) {
        bool allEnded = true;
        for (uint32_t p = 0; p < procs; ++p) allEnded = allEnded && kids[p]->Ended();
        if (allEnded) break;
        const uint64_t progress = Progress(L->report) + Word64(L->done).load();
        if (progress != lastProgress) {
            lastProgress = progress;
            lastChange = support::NowMs();
        } else if (support::NowMs() - lastChange > kStuckMs) {
            ReportFailure(L->report, "no progress for %llu ms: the processes are ended",
                          static_cast<unsigned long long>(kStuckMs));
            for (uint32_t p = 0; p < procs; ++p) kids[p]->Kill();
            break;
        }
        support::SleepMs(50);
    }
    int bad = 0;
    for (uint32_t p = 0; p < procs; ++p) {
        int code = kids[p]->Wait(kStuckMs);
        if (code != 0) {
            std::fprintf(stderr, "process %u ended with %d\n", p, code);
            ++bad;
        }
    }
    const uint64_t ms = support::NowMs() - start;
    uint64_t total = 0;
    for (uint32_t d = 1; d <= drives; ++d) total += L->drives[d].counter;
    const uint64_t expected = static_cast<uint64_t>(procs) * threads * cycles;
    std::printf("mutex stress: %u processes x %u threads x %" PRIu64 " cycles over %u drives\n",
                procs, threads, cycles, drives);
    std::printf("  count %" PRIu64 " (expected %" PRIu64 "), overlaps %u, failures %u, "
                "lock retries %" PRIu64 ", %" PRIu64 " ms, %.0f cycles/s\n",
                total, expected, L->overlaps, Failures(L->report), L->retries, ms,
                ms ? 1000.0 * static_cast<double>(total) / static_cast<double>(ms) : 0.0);
    const bool ok = bad == 0 && total == expected && L->overlaps == 0 && Failures(L->report) == 0 &&
                    L->done == expected;
    support::RemoveFile(path);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (const int helperExit = vtt::RunHelperFromCommandLine(argc, argv); helperExit >= 0) return helperExit;
    return Parent(static_cast<uint32_t>(ArgU64(argc, argv, 1, 4)),
                  static_cast<uint32_t>(ArgU64(argc, argv, 2, 2)), ArgU64(argc, argv, 3, 2000),
                  static_cast<uint32_t>(ArgU64(argc, argv, 4, 4)));
}
