// Mixed stress: for a bounded time, processes and threads call every
// exported function in random order with valid and invalid arguments on the
// SDFAULT drives, while short-lived processes come and go holding locks. It
// checks as it goes that
//   - every call answers as the library's rules say it must,
//   - no call takes longer than the semaphore time-out allows,
//   - a drive never has two holders (the holder word is taken with a
//     compare-and-swap after DDLockDrive succeeded),
//   - every card operation that reaches the plug-in comes from the holder
//     or found the drive free (the plug-in checks, card_check.h),
//   - no handle number is handed out twice within a process.
// Process 0 runs one thread and also stops and starts the library.
//
//   mixed_stress [SECONDS [PROCESSES [THREADS [SEED]]]]
// The processes are the helpers mixed_stress_child and mixed_stress_transient.
#include <algorithm>
#include <cinttypes>
#include <memory>
#include <cstdarg>
#include <thread>
#include <vector>

#include "fault_common.h"
#include "helper_process.h"

using namespace vtf;
using A = uintptr_t;

namespace {

constexpr uint32_t kServedMask = ((1u << (kFaultDrives + 1)) - 1) & ~1u; // drives 1 to 8
constexpr uint64_t kCallLimitUs = 10000000; // nothing dies here: no call may wait out a semaphore
constexpr uint32_t kHandlesPerThread = 3;
// How long a long-lived process may take to end after the run's time is up
// (its last calls, its stop): then it is killed and counts as failed.
constexpr uint32_t kChildEndMs = 60000;

struct MixedLedger {
    ChildReport report;   // progress: calls made
    uint64_t reached;     // atomic: card operations that reached the plug-in
    uint64_t refused;     // atomic: card operations refused with DD_ERR_LOCKED_BY_OTHER
    uint64_t locks;       // atomic: successful DDLockDrive
    uint64_t transients;  // atomic: short-lived processes that ran
    uint64_t maxCallUs;   // atomic max
    uint64_t holder[kDriveNumbers];
    Violations violations;
};

MixedLedger *g_L;

void Fail(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ReportFailure(g_L->report, "%s", text);
    std::exit(2);
}

void NoteCall(uint64_t us, const char *what) {
    AddProgress(g_L->report, 1);
    uint64_t m = Word64(g_L->maxCallUs).load(std::memory_order_relaxed);
    while (us > m && !Word64(g_L->maxCallUs).compare_exchange_weak(m, us)) {
    }
    if (us > kCallLimitUs) Fail("%s took %" PRIu64 " ms", what, us / 1000);
}

template <typename F> DDStatus Timed(const char *what, F f) {
    const uint64_t t0 = support::NowUs();
    DDStatus s = f();
    NoteCall(support::NowUs() - t0, what);
    return s;
}

void Expect(DDStatus got, DDStatus want, const char *what) {
    if (got != want)
        Fail("%s: expected %s (0x%X), got %s (0x%X)", what, StatusName(want), want, StatusName(got), got);
}

// The sixteen card operations with the CardCheck (or null) in front and a
// non-null filler for the other arguments.
using CardFn = DDStatus (*)(A a1, A x, uint32_t h);
struct CardOpInfo {
    const char *name;
    CardFn fn;
    bool nullTested; // a null first argument is refused before the handle
};
const CardOpInfo kCardOps[] = {
    {"DDIdentify", [](A a, A x, uint32_t h) { return DDIdentify(a, x, x, x, x, x, x, x, x, x, x, h); }, true},
    {"DDSecureIdentify", [](A a, A, uint32_t h) { return DDSecureIdentify(a, h); }, true},
    {"DDSecureRead", [](A a, A x, uint32_t h) { return DDSecureRead(a, x, x, h); }, true},
    {"DDSecureWrite", [](A a, A x, uint32_t h) { return DDSecureWrite(a, x, x, h); }, true},
    {"DDReadPT", [](A a, A x, uint32_t h) { return DDReadPT(a, x, x, h); }, true},
    {"DDWritePT", [](A a, A x, uint32_t h) { return DDWritePT(a, x, x, h); }, true},
    {"DDReadMKB", [](A a, A x, uint32_t h) { return DDReadMKB(a, x, x, x, h); }, true},
    {"DDGetMID", [](A a, A x, uint32_t h) { return DDGetMID(a, x, h); }, true},
    {"DDSetChallenge", [](A a, A, uint32_t h) { return DDSetChallenge(a, h); }, true},
    {"DDGetChallenge", [](A a, A, uint32_t h) { return DDGetChallenge(a, h); }, true},
    {"DDSetResponse", [](A a, A, uint32_t h) { return DDSetResponse(a, h); }, true},
    {"DDGetResponse", [](A a, A, uint32_t h) { return DDGetResponse(a, h); }, true},
    {"DDChangeSA", [](A a, A, uint32_t h) { return DDChangeSA(a, h); }, false},
    {"DDErase", [](A a, A x, uint32_t h) { return DDErase(a, x, h); }, false},
    {"DDSecureErase", [](A a, A, uint32_t h) { return DDSecureErase(a, h); }, false},
    {"DDIOControl", [](A a, A x, uint32_t h) { return DDIOControl(a, x, x, x, x, x, x, h); }, false},
};
constexpr uint32_t kCardOpCount = sizeof kCardOps / sizeof kCardOps[0];

// Which handle numbers this process has open, to catch a row handed out
// twice. A handle's owner clears its mark before DDFini frees the row.
std::atomic<uint8_t> g_open[100];

// A first argument that is not null and carries no CardCheck.
const CardCheck kNoCheck{};
const A kPlain = reinterpret_cast<A>(&kNoCheck);

uint32_t RandomBadHandle(Rng &rng) {
    static const uint32_t bad[] = {0, 100, 101, 0xFFFF, 0x10001, 0x80000000u, 0xFFFFFFFFu};
    return bad[rng.Below(sizeof bad / sizeof bad[0])];
}

class Worker {
public:
    Worker(uint32_t me, uint64_t seed, bool restarter) : me_(me), rng_(seed), restarter_(restarter) {}

    void Run(uint64_t untilMs) {
        while (support::NowMs() < untilMs && !vtf::Stopped(g_L->report)) Step();
        // Leave nothing behind: unlock, close, and (process 0) stop.
        for (Handle &h : handles_) {
            if (h.held) Unlock(h);
            Close(h);
        }
        handles_.clear();
    }

    bool Started() const { return started_; }
    void SetStarted(bool s) { started_ = s; }

private:
    struct Handle {
        uint32_t number, drive;
        bool held;
    };

    void Step() {
        const uint32_t r = rng_.Below(100);
        if (!started_) {
            Stopped(r);
            return;
        }
        if (handles_.empty() || r < 8) return Open();
        Handle &h = handles_[rng_.Below(static_cast<uint32_t>(handles_.size()))];
        if (r < 22) return Lock(h);
        if (r < 34) return h.held ? Unlock(h) : UnlockNotHeld(h);
        if (r < 64) return CardOp(h);
        if (r < 68) return CardOpNull(h);
        if (r < 72) return BadHandleCalls();
        if (r < 76) return ChkSDCard();
        if (r < 80) return EnumDrives();
        if (r < 84) return SysInitAgain();
        if (r < 90) {
            if (h.held) return Unlock(h);
            Close(h);
            handles_.erase(handles_.begin() + (&h - handles_.data()));
            return;
        }
        if (restarter_ && r < 92) return StopIfIdle();
        return CardOp(h);
    }

    // ---- While the library is stopped (process 0 only) ----
    void Stopped(uint32_t r) {
        uint32_t cell = 0x5A5A5A5A, mask = 0;
        if (r < 20) {
            Expect(Timed("DDSysInit", [] { return DDSysInit(); }), DD_OK, "DDSysInit while stopped");
            started_ = true;
            return;
        }
        Expect(Timed("DDInit", [&] { return DDInit(&cell, 1); }), DD_ERR_NOT_INIT, "DDInit while stopped");
        if (cell != 0x5A5A5A5A) Fail("DDInit while stopped wrote the handle cell");
        Expect(Timed("DDEnumSDDrive", [&] { return DDEnumSDDrive(&mask); }), DD_ERR_NOT_INIT, "DDEnumSDDrive while stopped");
        Expect(Timed("DDLockDrive", [] { return DDLockDrive(1); }), DD_ERR_NOT_INIT, "DDLockDrive while stopped");
        Expect(Timed("DDGetMID", [] { return DDGetMID(kPlain, 1, 1); }), DD_ERR_NOT_INIT, "DDGetMID while stopped");
        Expect(Timed("DDSysFini", [] { return DDSysFini(); }), DD_ERR_NOT_INIT, "DDSysFini while stopped");
    }

    void StopIfIdle() {
        if (!handles_.empty()) {
            Expect(Timed("DDSysFini", [] { return DDSysFini(); }), DD_ERR_HANDLES_OPEN, "DDSysFini with handles open");
            return;
        }
        Expect(Timed("DDSysFini", [] { return DDSysFini(); }), DD_OK, "DDSysFini");
        started_ = false;
    }

    // ---- Handles ----
    void Open() {
        const uint32_t pick = rng_.Below(10);
        uint32_t param, cell = 0xA5A5A5A5;
        if (pick < 6 && handles_.size() < kHandlesPerThread) {
            const uint32_t d = 1 + rng_.Below(kFaultDrives);
            param = d | (rng_.Below(2) ? rng_.Below(0x10000) << 16 : 0); // high bits ride along
            DDStatus s = Timed("DDInit", [&] { return DDInit(&cell, param); });
            if (s == DD_ERR_NO_FREE_HANDLE) return;
            Expect(s, DD_OK, "DDInit on a served drive");
            if (cell < 1 || cell > 99) Fail("DDInit gave handle %u", cell);
            if (g_open[cell].exchange(1)) Fail("DDInit gave handle %u, which is already open in this process", cell);
            handles_.push_back({cell, d, false});
            return;
        }
        if (pick < 8) {
            const uint32_t d = kFaultDrives + 1 + rng_.Below(DD_MAX_DRIVE - kFaultDrives);
            Expect(Timed("DDInit", [&] { return DDInit(&cell, d); }), DD_ERR_NO_DRIVER, "DDInit on a drive nobody serves");
        } else {
            static const uint32_t bad[] = {0, 27, 0xFFFF, 0x10000, 0x7FFF001B};
            param = bad[rng_.Below(5)];
            Expect(Timed("DDInit", [&] { return DDInit(&cell, param); }), DD_ERR_BAD_DRIVE, "DDInit on a bad drive number");
        }
        if (cell != 0xA5A5A5A5) Fail("refused DDInit wrote the handle cell");
    }

    void Close(Handle &h) {
        g_open[h.number].store(0);
        Expect(Timed("DDFini", [&] { return DDFini(h.number); }), DD_OK, "DDFini of an own handle");
    }

    // ---- The drive lock ----
    void Lock(Handle &h) {
        DDStatus s = Timed("DDLockDrive", [&] { return DDLockDrive(h.number); });
        if (h.held) {
            Expect(s, DD_ERR_ALREADY_LOCKED, "DDLockDrive on a drive this handle holds");
            return;
        }
        if (s == DD_ERR_ALREADY_LOCKED) return;
        Expect(s, DD_OK, "DDLockDrive");
        uint64_t &word = g_L->holder[h.drive];
        uint64_t w = Word64(word).load();
        if (HolderOwner(w) != 0 || !Word64(word).compare_exchange_strong(w, HolderWord(w, me_ | h.number)))
            Fail("drive %u locked by %X while %X holds it", h.drive, me_ | h.number, HolderOwner(Word64(word).load()));
        h.held = true;
        Word64(g_L->locks).fetch_add(1, std::memory_order_relaxed);
    }

    void Unlock(Handle &h) {
        uint64_t &word = g_L->holder[h.drive];
        uint64_t w = Word64(word).load();
        if (HolderOwner(w) != (me_ | h.number) || !Word64(word).compare_exchange_strong(w, HolderWord(w, 0)))
            Fail("drive %u: holder word names %X, not the holder %X", h.drive, HolderOwner(w), me_ | h.number);
        h.held = false;
        Expect(Timed("DDUnlockDrive", [&] { return DDUnlockDrive(h.number); }), DD_OK, "DDUnlockDrive by the holder");
    }

    void UnlockNotHeld(Handle &h) {
        Expect(Timed("DDUnlockDrive", [&] { return DDUnlockDrive(h.number); }), DD_ERR_NOT_LOCKED,
               "DDUnlockDrive by a handle that does not hold the drive");
    }

    // ---- Card operations ----
    void CardOp(Handle &h) {
        const CardOpInfo &op = kCardOps[rng_.Below(kCardOpCount)];
        uint64_t &word = g_L->holder[h.drive];
        CardCheck c{kCardCheckMagic, h.drive, me_ | h.number, 0, Word64(word).load(), &word, &g_L->violations};
        const DDStatus s = Timed(op.name, [&] { return op.fn(reinterpret_cast<A>(&c), 1, h.number); });
        const uint64_t after = Word64(word).load();
        if (s == DD_OK) {
            if (!c.reached) Fail("%s answered DD_OK without reaching the plug-in", op.name);
            Word64(g_L->reached).fetch_add(1, std::memory_order_relaxed);
        } else if (s == DD_ERR_LOCKED_BY_OTHER) {
            if (h.held) Fail("%s refused the holder with DD_ERR_LOCKED_BY_OTHER", op.name);
            if (c.reached) Fail("%s reached the plug-in and answered DD_ERR_LOCKED_BY_OTHER", op.name);
            Word64(g_L->refused).fetch_add(1, std::memory_order_relaxed);
        } else {
            Fail("%s on an open handle answered %s (0x%X)", op.name, StatusName(s), s);
        }
        // Held by another through the whole call: it must have been refused.
        if (after == c.snapshot && HolderOwner(after) != 0 && HolderOwner(after) != c.me && s != DD_ERR_LOCKED_BY_OTHER)
            Fail("%s reached the plug-in while %X held drive %u", op.name, HolderOwner(after), h.drive);
    }

    void CardOpNull(Handle &h) {
        const CardOpInfo &op = kCardOps[rng_.Below(kCardOpCount)];
        const DDStatus s = Timed(op.name, [&] { return op.fn(0, 1, h.number); });
        if (op.nullTested) {
            Expect(s, DD_ERR_NULL_PARAM, op.name);
        } else if (s != DD_OK && s != DD_ERR_LOCKED_BY_OTHER) {
            Fail("%s with a null argument answered %s", op.name, StatusName(s));
        } else if (s == DD_ERR_LOCKED_BY_OTHER && h.held) {
            Fail("%s refused the holder", op.name);
        }
    }

    void BadHandleCalls() {
        const uint32_t bad = RandomBadHandle(rng_);
        const CardOpInfo &op = kCardOps[rng_.Below(kCardOpCount)];
        Expect(Timed(op.name, [&] { return op.fn(kPlain, 1, bad); }), DD_ERR_BAD_HANDLE, op.name);
        Expect(Timed("DDLockDrive", [&] { return DDLockDrive(bad); }), DD_ERR_BAD_HANDLE, "DDLockDrive(bad)");
        Expect(Timed("DDUnlockDrive", [&] { return DDUnlockDrive(bad); }), DD_ERR_BAD_HANDLE, "DDUnlockDrive(bad)");
        Expect(Timed("DDFini", [&] { return DDFini(bad); }), DD_ERR_BAD_HANDLE, "DDFini(bad)");
        // A handle number another thread of this process may own: only the
        // kind of answer is checked, since the lock belongs to that number.
        const uint32_t any = 1 + rng_.Below(99);
        const DDStatus s = Timed(op.name, [&] { return op.fn(kPlain, 1, any); });
        if (s != DD_OK && s != DD_ERR_BAD_HANDLE && s != DD_ERR_LOCKED_BY_OTHER)
            Fail("%s on handle %u answered %s", op.name, any, StatusName(s));
    }

    void ChkSDCard() {
        const uint32_t d = rng_.Below(30);
        const DDStatus want = d == 0 || d > DD_MAX_DRIVE ? DD_ERR_BAD_DRIVE
                              : d <= kFaultDrives      ? DD_OK
                                                       : DD_ERR_DRIVE_NOT_FOUND;
        Expect(Timed("DDChkSDCard", [&] { return DDChkSDCard(d, 7); }), want, "DDChkSDCard");
    }

    void EnumDrives() {
        uint32_t mask = 0;
        Expect(Timed("DDEnumSDDrive", [&] { return DDEnumSDDrive(&mask); }), DD_OK, "DDEnumSDDrive");
        if (mask != kServedMask) Fail("DDEnumSDDrive gave mask 0x%X, not 0x%X", mask, kServedMask);
        Expect(Timed("DDEnumSDDrive", [] { return DDEnumSDDrive(nullptr); }), DD_ERR_NULL_PARAM, "DDEnumSDDrive(null)");
    }

    void SysInitAgain() {
        Expect(Timed("DDSysInit", [] { return DDSysInit(); }), DD_ERR_ALREADY_INIT, "DDSysInit while started");
    }

    uint32_t me_;
    Rng rng_;
    bool restarter_;
    bool started_ = true;
    std::vector<Handle> handles_;
};

MixedLedger *MapLedger(const std::vector<std::string> &args) {
    auto *L = args.empty() ? nullptr : OpenLedger<MixedLedger>(args[0]);
    if (!L) {
        std::fprintf(stderr, "cannot map %s\n", args.empty() ? "(no ledger)" : args[0].c_str());
        std::exit(4);
    }
    return g_L = L;
}

} // namespace

// A long-lived process: args LEDGER INDEX THREADS SECONDS SEED.
VTT_HELPER(mixed_stress_child) {
    MapLedger(args);
    const auto index = static_cast<uint32_t>(ArgU64(args, 1, 0));
    const auto threads = static_cast<uint32_t>(ArgU64(args, 2, 1));
    const auto seconds = static_cast<uint32_t>(ArgU64(args, 3, 1));
    const uint64_t seed = ArgU64(args, 4, 1);
    if (DDSysInit() != DD_OK) Fail("child %u: DDSysInit failed", index);
    Arrive(g_L->report);
    if (!WaitGo(g_L->report, 60000)) VTF_FAIL("the start signal never came");
    const uint64_t until = support::NowMs() + seconds * 1000ull;
    // Owner tags: process in the high byte pair, thread above the handle.
    auto tag = [index](uint32_t t) { return (index + 1) << 16 | (t + 1) << 8; };
    if (index == 0) {
        Worker w(tag(0), seed, true);
        w.Run(until);
        if (w.Started()) Expect(DDSysFini(), DD_OK, "final DDSysFini");
        return 0;
    }
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { Worker(tag(t), seed * 7919 + t, false).Run(until); });
    for (std::thread &th : pool) th.join();
    Expect(DDSysFini(), DD_OK, "final DDSysFini");
    return 0;
}

// A process that comes, maybe takes a lock, and goes: sometimes stopping
// the library properly, sometimes leaving with the lock still held, which
// its detach must free. Args LEDGER SEED.
VTT_HELPER(mixed_stress_transient) {
    MapLedger(args);
    Rng rng(ArgU64(args, 1, 1));
    if (DDSysInit() != DD_OK) Fail("transient: DDSysInit failed");
    const uint32_t d = 1 + rng.Below(kFaultDrives);
    uint32_t h = 0;
    Expect(DDInit(&h, d), DD_OK, "transient DDInit");
    const uint32_t me = 0xFF0000u | h;
    DDStatus s = DDLockDrive(h);
    if (s == DD_OK) {
        uint64_t &word = g_L->holder[d];
        uint64_t w = Word64(word).load();
        if (HolderOwner(w) != 0 || !Word64(word).compare_exchange_strong(w, HolderWord(w, me)))
            Fail("transient: drive %u locked while %X holds it", d, HolderOwner(w));
        CardCheck c{kCardCheckMagic, d, me, 0, Word64(word).load(), &word, &g_L->violations};
        Expect(DDSecureRead(reinterpret_cast<A>(&c), 1, 1, h), DD_OK, "transient holder's DDSecureRead");
        w = Word64(word).load();
        Word64(word).store(HolderWord(w, 0));
        if (rng.Below(2)) std::exit(0); // the detach frees the lock
        Expect(DDUnlockDrive(h), DD_OK, "transient DDUnlockDrive");
    } else if (s != DD_ERR_ALREADY_LOCKED) {
        Fail("transient DDLockDrive answered %s", StatusName(s));
    }
    Expect(DDFini(h), DD_OK, "transient DDFini");
    if (rng.Below(2)) Expect(DDSysFini(), DD_OK, "transient DDSysFini");
    Word64(g_L->transients).fetch_add(1);
    return 0;
}

namespace {

int RunParent(uint32_t seconds, uint32_t procs, uint32_t threads, uint64_t seed) {
    const std::string path = LedgerPath("mixed_stress");
    g_L = CreateLedger<MixedLedger>(path);
    if (!g_L) VTF_FAIL("cannot create %s", path.c_str());
    Rng rng(seed);
    std::vector<std::unique_ptr<vtt::Child>> kids;
    for (uint32_t p = 0; p < procs; ++p) {
        kids.push_back(std::make_unique<vtt::Child>(
            "mixed_stress_child", std::vector<std::string>{path, std::to_string(p), std::to_string(threads),
                                                           std::to_string(seconds), std::to_string(rng.Next())}));
        if (!kids.back()->Started()) VTF_FAIL("cannot start process %u", p);
    }
    if (!WaitReady(g_L->report, procs, 120000)) VTF_FAIL("processes did not get ready");
    const uint64_t start = support::NowMs();
    OpenGate(g_L->report);
    // Short-lived processes, one at a time, for the whole run.
    uint32_t transientFailures = 0, spawned = 0;
    while (support::NowMs() < start + seconds * 1000ull) {
        vtt::Child t("mixed_stress_transient", {path, std::to_string(rng.Next())});
        if (!t.Started()) break;
        ++spawned;
        if (t.Wait() != 0) ++transientFailures;
        if (Failures(g_L->report)) break;
    }
    Stop(g_L->report);
    int bad = 0;
    for (uint32_t p = 0; p < procs; ++p)
        if (int code = kids[p]->Wait(kChildEndMs); code != 0) {
            std::fprintf(stderr, "process %u ended with %d\n", p, code);
            ++bad;
        }
    const Violations &v = g_L->violations;
    std::printf("mixed stress: %u processes (%u threads each, process 0 one) for %u s, seed %" PRIu64 "\n",
                procs, threads, seconds, seed);
    std::printf("  calls %" PRIu64 ", card operations reached the plug-in %" PRIu64 ", refused %" PRIu64
                ", locks taken %" PRIu64 ", short-lived processes %u\n",
                Progress(g_L->report), g_L->reached, g_L->refused, g_L->locks, spawned);
    std::printf("  slowest call %.1f ms; plug-in violations %u; failures %u\n",
                static_cast<double>(g_L->maxCallUs) / 1000.0, v.count, Failures(g_L->report) + transientFailures);
    if (v.count)
        std::printf("  last violation: kind %u drive %u owner %X caller %X\n", v.kind, v.drive, v.owner, v.caller);
    const bool ok = bad == 0 && transientFailures == 0 && Failures(g_L->report) == 0 && v.count == 0;
    support::RemoveFile(path);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (const int helperExit = vtt::RunHelperFromCommandLine(argc, argv); helperExit >= 0) return helperExit;
    return RunParent(static_cast<uint32_t>(ArgU64(argc, argv, 1, 10)),
                     static_cast<uint32_t>(ArgU64(argc, argv, 2, 3)),
                     static_cast<uint32_t>(ArgU64(argc, argv, 3, 3)), ArgU64(argc, argv, 4, support::NowUs()));
}
