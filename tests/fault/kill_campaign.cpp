// Random-kill campaign. Each round starts a child whose threads lock,
// unlock and call card operations on the SDFAULT drives, kills it without
// warning at a random moment within its first 200 ms, and then checks as the
// survivor that
//   - a card operation on every drive reaches the plug-in (a dead holder's
//     lock no longer counts),
//   - every drive lock is taken promptly (a child killed while it held
//     "MS_ExHandleTbl" costs one wait of 10 s; one killed inside a spin
//     lock costs nothing more, since its ProcID shows it has ended; both
//     are counted apart),
//   - the lock holds against the survivor's other handle and goes again,
//   - the library still stops and starts, and the shared section and both
//     semaphores' blocks are consistent.
//
//   kill_campaign [ROUNDS [DRIVES [THREADS [SEED]]]]
// The child is the helper kill_campaign_child.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <vector>

#include "bounded_call.h"
#include "fault_common.h"
#include "helper_process.h"
#include "probe.h"

using namespace vtf;

namespace {

constexpr uint32_t kKillWindowUs = 200000;
constexpr uint64_t kPromptMs = 1000;      // what "promptly" allows in the common case
constexpr uint64_t kSlackMs = 2500;       // scheduling on a loaded machine

struct KillLedger {
    ChildReport report;    // progress: the child's operations
    uint32_t childMain;    // the child entered its helper: the library is attached
    uint32_t childRunning; // the child's threads are running
    uint64_t holder[vt::kDriveCount];
    Violations violations;
};

// ---- The child -------------------------------------------------------------

void ChildWorker(KillLedger *L, uint32_t me, uint32_t drives, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint32_t> handles(drives + 1);
    for (uint32_t d = 1; d <= drives; ++d)
        if (DDInit(&handles[d], d) != DD_OK) {
            ReportFailure(L->report, "child: DDInit(%u) failed", d);
            std::exit(3);
        }
    Word32(L->childRunning).store(1);
    for (;;) {
        const uint32_t d = 1 + rng.Below(drives);
        const uint32_t r = rng.Below(100);
        CardCheck c{kCardCheckMagic, d, me, 0, 0, &L->holder[d], &L->violations};
        if (r < 40) {
            if (DDLockDrive(handles[d]) != DD_OK) continue;
            uint64_t w = Word64(L->holder[d]).load();
            Word64(L->holder[d]).store(HolderWord(w, me));
            c.snapshot = Word64(L->holder[d]).load();
            DDSecureRead(reinterpret_cast<uintptr_t>(&c), 0, 0, handles[d]);
            if (rng.Below(16) == 0) support::SleepUs(rng.Below(2000));
            w = Word64(L->holder[d]).load();
            Word64(L->holder[d]).store(HolderWord(w, 0));
            DDUnlockDrive(handles[d]);
        } else if (r < 90) {
            c.snapshot = Word64(L->holder[d]).load();
            DDGetMID(reinterpret_cast<uintptr_t>(&c), 0, handles[d]);
        } else if (r < 95) {
            uint32_t mask;
            DDEnumSDDrive(&mask);
            DDChkSDCard(d, 0);
        } else {
            DDFini(handles[d]);
            if (DDInit(&handles[d], d) != DD_OK) {
                ReportFailure(L->report, "child: DDInit(%u) again failed", d);
                std::exit(3);
            }
        }
        AddProgress(L->report, 1);
    }
}

} // namespace

// The child: args LEDGER DRIVES THREADS SEED.
VTT_HELPER(kill_campaign_child) {
    const auto drives = static_cast<uint32_t>(ArgU64(args, 1, 4));
    const auto threads = static_cast<uint32_t>(ArgU64(args, 2, 3));
    const uint64_t seed = ArgU64(args, 3, 1);
    auto *L = args.empty() ? nullptr : OpenLedger<KillLedger>(args[0]);
    if (!L) return 4;
    Word32(L->childMain).store(1);
    if (DDSysInit() != DD_OK) {
        ReportFailure(L->report, "child: DDSysInit failed");
        return 3;
    }
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back(ChildWorker, L, 0x100u + t, drives, seed * 31 + t);
    for (std::thread &th : pool) th.join(); // never: the survivor kills us
    return 0;
}

namespace {

// ---- The survivor ----------------------------------------------------------

struct Survivor {
    uint32_t drives;
    std::vector<uint32_t> h1, h2; // two handles per drive
    KillLedger *L;
    std::string ledgerPath;

    bool Open() {
        if (DDSysInit() != DD_OK) return false;
        h1.assign(drives + 1, 0);
        h2.assign(drives + 1, 0);
        for (uint32_t d = 1; d <= drives; ++d)
            if (DDInit(&h1[d], d) != DD_OK || DDInit(&h2[d], d) != DD_OK) return false;
        return true;
    }
    bool Close() {
        for (uint32_t d = 1; d <= drives; ++d)
            if (DDFini(h1[d]) != DD_OK || DDFini(h2[d]) != DD_OK) return false;
        return DDSysFini() == DD_OK;
    }
};

struct Tally {
    uint32_t rounds = 0, survived = 0;
    uint32_t beforeMain = 0, beforeRunning = 0, whileRunning = 0;
    uint32_t heldExHandle = 0, heldSysInit = 0, inSpin = 0;
    uint64_t maxPromptMs = 0, sumPromptUs = 0, promptRounds = 0;
    uint64_t maxLongMs = 0;
    uint64_t childOps = 0;
};

// What the child left behind, seen through the probes right after its death.
struct DeathState {
    bool heldExHandle, heldSysInit, inSpin;
};

DeathState Classify() {
    vt::MSectBlock *ex = ProbeMSect("MS_ExHandleTbl");
    vt::MSectBlock *si = ProbeMSect("MS_SysInitCountAndProcID");
    auto count = [](vt::MSectBlock *b) { return std::atomic_ref<int32_t>(b->Count).load(); };
    auto spin = [](vt::MSectBlock *b) { return std::atomic_ref<int32_t>(b->SpinLock).load(); };
    return {count(ex) == 0, count(si) == 0, spin(ex) != 0 || spin(si) != 0};
}

bool CheckBlock(const char *name, std::string &why) {
    vt::MSectBlock *b = ProbeMSect(name);
    if (!b) {
        why = std::string(name) + ": block not found";
        return false;
    }
    auto w = [](int32_t &x) { return std::atomic_ref<int32_t>(x).load(); };
    if (w(b->Ready) != 1 || w(b->SpinLock) != 0 || w(b->Count) != 1 || w(b->MaxCount) != 1 ||
        w(b->Waiters) < 0) {
        why = std::string(name) + ": Ready " + std::to_string(w(b->Ready)) + " SpinLock " +
              std::to_string(w(b->SpinLock)) + " Count " + std::to_string(w(b->Count)) +
              " MaxCount " + std::to_string(w(b->MaxCount)) + " Waiters " +
              std::to_string(w(b->Waiters));
        return false;
    }
    return true;
}

bool CheckSectionFree(std::string &why) {
    vt::SharedSection *s = ProbeSection();
    if (!s) {
        why = "shared section not found";
        return false;
    }
    for (uint32_t d = 0; d < vt::kDriveCount; ++d) {
        vt::ExHandleEntry &e = s->ExHandleTbl[d];
        uint32_t p = vt::Shared32(e.ProcID).load(), h = vt::Shared32(e.Handle).load(),
                 st = vt::Shared32(e.State).load();
        if (p != 0 || h != 0xFFFFFFFFu || st != 0) {
            why = "ExHandleTbl[" + std::to_string(d) + "] = {" + std::to_string(p) + ", " +
                  std::to_string(h) + ", " + std::to_string(st) + "} after the survivor's unlock";
            return false;
        }
    }
    return true;
}

// The survivor's checks after one kill; false with a reason on failure.
bool Recover(Survivor &S, const DeathState &death, Tally &t, std::string &why) {
    KillLedger *L = S.L;
    // The child is gone: its holder records go with it.
    for (uint64_t &w : L->holder) Word64(w).store(HolderWord(Word64(w).load(), 0));
    const uint32_t me = 0xFF00;
    const uint64_t start = support::NowUs();
    uint64_t worstCall = 0;
    for (uint32_t d = 1; d <= S.drives; ++d) {
        CardCheck c{kCardCheckMagic, d, me, 0, Word64(L->holder[d]).load(), &L->holder[d], &L->violations};
        DDStatus s = DDSecureRead(reinterpret_cast<uintptr_t>(&c), 0, 0, S.h1[d]);
        if (s != DD_OK || !c.reached) {
            why = "drive " + std::to_string(d) + ": card operation after the kill got " + StatusName(s);
            return false;
        }
        uint64_t t0 = support::NowUs();
        s = DDLockDrive(S.h1[d]);
        worstCall = std::max(worstCall, support::NowUs() - t0);
        if (s != DD_OK) {
            why = "drive " + std::to_string(d) + ": DDLockDrive after the kill got " + StatusName(s);
            return false;
        }
        Word64(L->holder[d]).store(HolderWord(Word64(L->holder[d]).load(), me));
        CardCheck other{kCardCheckMagic, d, me + 1, 0, Word64(L->holder[d]).load(), &L->holder[d], &L->violations};
        s = DDSecureRead(reinterpret_cast<uintptr_t>(&other), 0, 0, S.h2[d]);
        if (s != DD_ERR_LOCKED_BY_OTHER || other.reached) {
            why = "drive " + std::to_string(d) + ": other handle's card operation got " + StatusName(s);
            return false;
        }
        Word64(L->holder[d]).store(HolderWord(Word64(L->holder[d]).load(), 0));
        t0 = support::NowUs();
        s = DDUnlockDrive(S.h1[d]);
        worstCall = std::max(worstCall, support::NowUs() - t0);
        if (s != DD_OK) {
            why = "drive " + std::to_string(d) + ": DDUnlockDrive got " + StatusName(s);
            return false;
        }
    }
    const uint64_t lockMs = (support::NowUs() - start) / 1000;
    if (!CheckSectionFree(why)) return false;

    const uint64_t t0 = support::NowUs();
    if (!S.Close() || !S.Open()) {
        why = "the survivor could not stop and start the library again";
        return false;
    }
    const uint64_t restartMs = (support::NowUs() - t0) / 1000;
    if (!CheckBlock("MS_ExHandleTbl", why) || !CheckBlock("MS_SysInitCountAndProcID", why)) return false;

    // Time limits: prompt, plus scheduling slack where the child died holding
    // something. A spin lock or a semaphore count left by the dead child is
    // taken over at once, never waited out.
    uint64_t lockLimit = kPromptMs, restartLimit = kPromptMs;
    if (death.heldExHandle) lockLimit += kSlackMs;
    if (death.heldSysInit) restartLimit += kSlackMs;
    if (lockMs > lockLimit || restartMs > restartLimit) {
        why = "recovery took " + std::to_string(lockMs) + " ms (locks) and " +
              std::to_string(restartMs) + " ms (stop and start)";
        return false;
    }
    if (death.heldExHandle || death.heldSysInit || death.inSpin) {
        t.maxLongMs = std::max(t.maxLongMs, std::max(lockMs, restartMs));
    } else {
        t.maxPromptMs = std::max(t.maxPromptMs, worstCall / 1000);
        t.sumPromptUs += worstCall;
        ++t.promptRounds;
    }
    if (Word32(L->violations.count).load() != 0) {
        why = "the plug-in saw a card operation from a non-holder: drive " +
              std::to_string(L->violations.drive) + " owner " + std::to_string(L->violations.owner) +
              " caller " + std::to_string(L->violations.caller);
        return false;
    }
    return true;
}

int RunSurvivor(uint32_t rounds, uint32_t drives, uint32_t threads, uint64_t seed) {
    if (drives < 1 || drives > kFaultDrives) VTF_FAIL("drives must be 1 to %u", kFaultDrives);
    Survivor S{drives, {}, {}, nullptr, LedgerPath("kill_campaign")};
    S.L = CreateLedger<KillLedger>(S.ledgerPath);
    if (!S.L) VTF_FAIL("cannot create %s", S.ledgerPath.c_str());
    if (!S.Open()) VTF_FAIL("the survivor cannot start the library");
    if (!ProbeSection() || !ProbeMSect("MS_ExHandleTbl") || !ProbeMSect("MS_SysInitCountAndProcID"))
        VTF_FAIL("cannot see the library's shared state");
    vt::SharedSection *section = ProbeSection();
    Rng rng(seed);
    Tally t;
    const uint64_t begin = support::NowMs();
    uint32_t nextProcID = vt::Shared32(section->NextProcID).load();
    for (uint32_t r = 0; r < rounds; ++r) {
        KillLedger *L = S.L;
        Word32(L->childMain).store(0);
        Word32(L->childRunning).store(0);
        Word64(L->report.progress).store(0);
        const uint64_t childSeed = rng.Next();
        vtt::Child child("kill_campaign_child", {S.ledgerPath, std::to_string(drives), std::to_string(threads),
                                                 std::to_string(childSeed)});
        if (!child.Started()) VTF_FAIL("round %u: cannot start the child", r);
        uint64_t base = support::NowUs();
        // Every other round counts the 200 ms from the child's start, the
        // others from the moment its library is attached, so that kills hit
        // the attach and the running threads under Wine too, where a start
        // takes much of 200 ms.
        if (r % 2 == 1) {
            const uint64_t limit = support::NowMs() + 60000;
            while (!Word32(L->childMain).load() && !child.Ended() && support::NowMs() < limit) support::SleepUs(100);
            base = support::NowUs();
        }
        const uint64_t killAt = base + rng.Below(kKillWindowUs);
        while (support::NowUs() < killAt && !child.Ended()) support::SleepUs(static_cast<uint32_t>(std::min<uint64_t>(killAt - support::NowUs(), 1000)));
        if (child.Ended()) {
            const int code = child.Wait();
            std::fprintf(stderr, "round %u: the child ended on its own with %d%s%s\n", r, code,
                         Failures(L->report) ? ": " : "", FirstFailure(L->report).c_str());
            return 1;
        }
        child.Kill();
        const int code = child.Wait();
        if (code != support::kKilled) {
            std::fprintf(stderr, "round %u: the child ended with %d, not by the kill\n", r, code);
            return 1;
        }
        ++t.rounds;
        t.childOps += Progress(L->report);
        if (!Word32(L->childMain).load()) ++t.beforeMain;
        else if (!Word32(L->childRunning).load()) ++t.beforeRunning;
        else ++t.whileRunning;
        const DeathState death = Classify();
        t.heldExHandle += death.heldExHandle;
        t.heldSysInit += death.heldSysInit;
        t.inSpin += death.inSpin;
        std::string why;
        bool recovered = false;
        // Recovery takes over whatever the child died holding, at once; a
        // spin lock or count the child died in that is not taken over keeps
        // the survivor waiting (for ever, or for its 10 s waits).
        const std::string stuck = "round " + std::to_string(r) + ": the survivor's recovery hung (a spin lock "
                                  "or count left by the killed child not taken over?)";
        vtt::RunBounded(static_cast<uint32_t>(kPromptMs + 2 * kSlackMs + 20000), stuck.c_str(),
                        [&] { recovered = Recover(S, death, t, why); });
        if (!recovered) {
            std::fprintf(stderr, "round %u (seed %" PRIu64 "): %s\n", r, childSeed, why.c_str());
            return 1;
        }
        const uint32_t now = vt::Shared32(section->NextProcID).load();
        // The child's attach took one number unless it died before.
        if (now < nextProcID || now > nextProcID + 1) {
            std::fprintf(stderr, "round %u: NextProcID went from %u to %u\n", r, nextProcID, now);
            return 1;
        }
        nextProcID = now;
        ++t.survived;
        if ((r + 1) % 100 == 0)
            std::printf("  %u rounds, %" PRIu64 " s\n", r + 1, (support::NowMs() - begin) / 1000);
    }
    if (!S.Close()) VTF_FAIL("the survivor cannot stop the library");
    support::RemoveFile(S.ledgerPath);
    std::printf("kill campaign: %u rounds, %u survived; %u drives, %u child threads, %" PRIu64 " s\n",
                t.rounds, t.survived, drives, threads, (support::NowMs() - begin) / 1000);
    std::printf("  killed before attach %u, during start-up %u, while running %u; child operations %" PRIu64 "\n",
                t.beforeMain, t.beforeRunning, t.whileRunning, t.childOps);
    std::printf("  died holding MS_ExHandleTbl %u, MS_SysInitCountAndProcID %u, inside a spin lock %u "
                "(longest of those recoveries %" PRIu64 " ms)\n",
                t.heldExHandle, t.heldSysInit, t.inSpin, t.maxLongMs);
    std::printf("  other rounds: slowest lock call %" PRIu64 " ms, mean %.2f ms\n", t.maxPromptMs,
                t.promptRounds ? static_cast<double>(t.sumPromptUs) / 1000.0 / static_cast<double>(t.promptRounds) : 0.0);
    std::printf("%s\n", t.survived == rounds ? "PASS" : "FAIL");
    return t.survived == rounds ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (const int helperExit = vtt::RunHelperFromCommandLine(argc, argv); helperExit >= 0) return helperExit;
    return RunSurvivor(static_cast<uint32_t>(ArgU64(argc, argv, 1, 20)),
                       static_cast<uint32_t>(ArgU64(argc, argv, 2, 4)),
                       static_cast<uint32_t>(ArgU64(argc, argv, 3, 3)),
                       ArgU64(argc, argv, 4, support::NowUs()));
}
