// Mutual-exclusion stress: P processes x T threads x C cycles over D drives.
// Each cycle takes a drive's lock (retrying while it is held), does a
// deliberately non-atomic read-increment-write of the drive's counter in
// shared memory and checks an owner word for overlap, then unlocks. The
// counters must add up to P x T x C exactly, with no overlap seen.
//
//   mutex_stress [P T C D]      runs the whole test (parent)
//   mutex_stress child LEDGER INDEX T C D   one process (started by the parent)
#include <cinttypes>
#include <thread>
#include <vector>

#include "fault_common.h"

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
    StartGate gate;
    uint32_t overlaps;   // atomic
    uint32_t failures;   // atomic: unexpected results
    uint64_t retries;    // atomic: DDLockDrive answered DD_ERR_ALREADY_LOCKED
    uint64_t done;       // atomic: cycles completed
    uint64_t progress;   // atomic: cycles completed, added every kProgressStep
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
    if (took >= kSlowCallMs) {
        std::fprintf(stderr, "%s(%u) took %llu ms: a wake-up was lost\n", name, handle,
                     static_cast<unsigned long long>(took));
        Word32(L->failures).fetch_add(1);
    }
    return s;
}

void Worker(Ledger *L, uint32_t me, uint64_t cycles, uint32_t drives, const uint32_t *handles) {
    Rng rng(me * 0x9E3779B97F4A7C15ull + support::ProcessId());
    uint64_t retries = 0;
    for (uint64_t i = 0; i < cycles; ++i) {
        if (i % kProgressStep == 0 && i) Word64(L->progress).fetch_add(kProgressStep);
        const uint32_t k = rng.Below(drives);
        DDStatus s;
        const uint64_t giveUp = support::NowMs() + kStuckMs;
        while ((s = TimedCall(L, DDLockDrive, "DDLockDrive", handles[k])) == DD_ERR_ALREADY_LOCKED) {
            ++retries;
            if (retries % 1024 == 0 && support::NowMs() > giveUp) {
                std::fprintf(stderr, "drive %u stayed locked for %llu ms\n", k + 1,
                             static_cast<unsigned long long>(kStuckMs));
                Word32(L->failures).fetch_add(1);
                return;
            }
            support::YieldNow();
        }
        if (s != DD_OK) {
            std::fprintf(stderr, "DDLockDrive(%u): %s (0x%X)\n", handles[k], StatusName(s), s);
            Word32(L->failures).fetch_add(1);
            return;
        }
        Critical(L, k + 1, me);
        s = TimedCall(L, DDUnlockDrive, "DDUnlockDrive", handles[k]);
        if (s != DD_OK) {
            std::fprintf(stderr, "DDUnlockDrive(%u): %s (0x%X)\n", handles[k], StatusName(s), s);
            Word32(L->failures).fetch_add(1);
            return;
        }
    }
    Word64(L->retries).fetch_add(retries);
    Word64(L->done).fetch_add(cycles);
}

int RunChild(const char *ledgerPath, uint32_t index, uint32_t threads, uint64_t cycles, uint32_t drives) {
    auto *L = static_cast<Ledger *>(support::MapSharedFile(ledgerPath, sizeof(Ledger), false));
    if (!L) VTF_FAIL("child %u: cannot map %s", index, ledgerPath);
    VTF_EXPECT_CODE(DDSysInit(), DD_OK);
    // A lock belongs to (process, handle): each thread has its own handles.
    std::vector<uint32_t> handles(threads * drives);
    for (uint32_t t = 0; t < threads; ++t)
        for (uint32_t d = 0; d < drives; ++d)
            VTF_EXPECT_CODE(DDInit(&handles[t * drives + d], d + 1), DD_OK);
    GateArrive(L->gate);
    if (!GateWaitGo(L->gate, kStuckMs)) VTF_FAIL("child %u: the start signal never came", index);
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back(Worker, L, (index + 1) << 8 | (t + 1), cycles, drives, &handles[t * drives]);
    for (std::thread &th : pool) th.join();
    for (uint32_t h : handles) VTF_EXPECT_CODE(DDFini(h), DD_OK);
    VTF_EXPECT_CODE(DDSysFini(), DD_OK);
    return 0;
}

int Parent(uint32_t procs, uint32_t threads, uint64_t cycles, uint32_t drives) {
    if (drives < 1 || drives > kFaultDrives) VTF_FAIL("drives must be 1 to %u", kFaultDrives);
    const std::string path = LedgerPath("mutex_stress");
    auto *L = static_cast<Ledger *>(support::MapSharedFile(path.c_str(), sizeof(Ledger), true));
    if (!L) VTF_FAIL("cannot create %s", path.c_str());
    std::vector<support::Process> kids(procs);
    for (uint32_t p = 0; p < procs; ++p)
        if (!(kids[p] = support::SpawnSelf({"child", path, std::to_string(p), std::to_string(threads),
                        std::to_string(cycles), std::to_string(drives)})).Started())
            VTF_FAIL("cannot start process %u", p);
    if (!GateWaitReady(L->gate, procs, 120000)) VTF_FAIL("processes did not get ready");
    const uint64_t start = support::NowMs();
    GateOpen(L->gate);
    // Waits while the run makes progress; a stuck run is ended.
    uint64_t lastProgress = 0, lastChange = support::NowMs();
    for (;;) {
        bool allEnded = true;
        for (uint32_t p = 0; p < procs; ++p) allEnded = allEnded && support::Ended(kids[p]);
        if (allEnded) break;
        const uint64_t progress = Word64(L->progress).load() + Word64(L->done).load();
        if (progress != lastProgress) {
            lastProgress = progress;
            lastChange = support::NowMs();
        } else if (support::NowMs() - lastChange > kStuckMs) {
            std::fprintf(stderr, "no progress for %llu ms: the processes are ended\n",
                         static_cast<unsigned long long>(kStuckMs));
            for (uint32_t p = 0; p < procs; ++p) support::Kill(kids[p]);
            Word32(L->failures).fetch_add(1);
            break;
        }
        support::SleepMs(50);
    }
    int bad = 0;
    for (uint32_t p = 0; p < procs; ++p) {
        int code = support::WaitExit(kids[p]);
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
                total, expected, L->overlaps, L->failures, L->retries, ms,
                ms ? 1000.0 * static_cast<double>(total) / static_cast<double>(ms) : 0.0);
    const bool ok = bad == 0 && total == expected && L->overlaps == 0 && L->failures == 0 &&
                    L->done == expected;
    support::RemoveFile(path.c_str());
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc >= 7 && std::string(argv[1]) == "child")
        return RunChild(argv[2], static_cast<uint32_t>(ArgU64(argc, argv, 3, 0)),
                     static_cast<uint32_t>(ArgU64(argc, argv, 4, 1)), ArgU64(argc, argv, 5, 1),
                     static_cast<uint32_t>(ArgU64(argc, argv, 6, 1)));
    return Parent(static_cast<uint32_t>(ArgU64(argc, argv, 1, 4)),
                  static_cast<uint32_t>(ArgU64(argc, argv, 2, 2)), ArgU64(argc, argv, 3, 2000),
                  static_cast<uint32_t>(ArgU64(argc, argv, 4, 4)));
}
