// Deterministic fault cases: the moments that random kills rarely hit.
// A helper process takes one of the library's semaphores, or its spin lock,
// or a drive lock, and is killed there; the test process must get on.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include "bounded_call.h"
#include "helper_process.h"
#include "library_fixture.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "probe.h"
#include "shared_count_guard.h"
#include "shared_view.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/fork.h"
#include "support/process.h"

namespace vtt {
namespace {

constexpr uint32_t kDrive = 3;
// Scheduling on a loaded machine; the library's own times are exact.
constexpr uint64_t kSlackMs = 3000;
constexpr uint64_t kPromptMs = 1000;

// The static copy of the semaphore code in this program names its objects
// after the loaded library, so that it meets the library's semaphores, and
// takes a liveness token of its own (a ProcID far above the library's), so
// that it holds them as a process of the library would: under a holder
// identity that ends with this process.
constexpr uint32_t kStaticCopyProcID = 0x7FFF0001u;
vt::MSect *OpenLibrarySemaphore(const std::string &name) {
    vt::os::AnchorTo(reinterpret_cast<const void *>(&DDSysInit));
    if (vt::os::ProcessTokenID() == 0 && !vt::os::ProcessTokenCreate(kStaticCopyProcID)) return nullptr;
    return vt::MSectCreate(1, 1, name.c_str());
}

[[noreturn]] void SleepUntilKilled() {
    for (;;) support::SleepMs(1000);
}

// Takes the library's attach lock, writes args[0], waits to be killed: a
// process stopped inside the library's constructor or destructor.
VTT_HELPER(fault_hold_attach_lock) {
    if (!vtf::ProbeTakeAttachLock()) return 10;
    if (!WriteTextFile(args.at(0), "held")) return 12;
    SleepUntilKilled();
}

// Takes semaphore args[0] as the library does, writes args[1], waits to be
// killed.
VTT_HELPER(fault_hold_semaphore) {
    vt::MSect *s = OpenLibrarySemaphore(args.at(0));
    if (!s) return 10;
    if (!vt::MSectLock(s, 30000)) return 11;
    if (!WriteTextFile(args.at(1), "held")) return 12;
    SleepUntilKilled();
}

// Takes the spin lock inside semaphore args[0]'s block as the library does,
// under its holder identity, having first taken the semaphore itself when
// args[2] is "holding"; writes args[1], waits to be killed.
VTT_HELPER(fault_hold_spin_lock) {
    vt::MSect *s = OpenLibrarySemaphore(args.at(0));
    if (!s) return 10;
    if (args.at(2) == "holding" && !vt::MSectLock(s, 30000)) return 14;
    int32_t free = 0;
    if (!std::atomic_ref<int32_t>(s->Block->SpinLock).compare_exchange_strong(free, s->Holder)) return 11;
    if (!WriteTextFile(args.at(1), "held")) return 12;
    SleepUntilKilled();
}

// Locks drive args[1] through plug-in args[0]; with args[3] given, forks an
// idle child (it calls nothing of the library, and ends when args[3]
// appears); then writes its OS process number to args[2] and waits to be
// killed.
int LockDriveAndWait(const std::vector<std::string> &args, bool forkChild) {
    TestPlugin p(args.at(0));
    const uint32_t drive = static_cast<uint32_t>(std::stoul(args.at(1)));
    p.ServeDrives({drive});
    uint32_t h = 0;
    if (DDSysInit() != DD_OK || DDInit(&h, drive) != DD_OK) return 10;
    if (DDLockDrive(h) != DD_OK) return 11;
    if (forkChild && !support::ForkIdleChild(args.at(3))) return 13;
    if (!WriteTextFile(args.at(2), std::to_string(support::ProcessId()))) return 12;
    SleepUntilKilled();
}

VTT_HELPER(fault_lock_drive) { return LockDriveAndWait(args, false); }
VTT_HELPER(fault_lock_drive_and_fork) { return LockDriveAndWait(args, true); }

// Has the library loaded (and so a ProcID of its own); writes its OS
// process number to args[0] and ends when args[1] appears.
VTT_HELPER(fault_stay_loaded) {
    if (!WriteTextFile(args.at(0), std::to_string(support::ProcessId()))) return 10;
    return WaitForFile(args.at(1)) ? 0 : 11;
}

// Started with the library already loaded, or its attach failed (a full
// /dev/shm, an attach lock that did not come): DDSysInit must answer args[0]
// ("ok" DD_OK, else DD_ERR_SYSTEM), and the process live to say so. Exit 0
// when it did.
VTT_HELPER(fault_start_expecting) {
    const bool roomy = args.at(0) == "ok";
    const DDStatus s = DDSysInit();
    if (s != (roomy ? DD_OK : DD_ERR_SYSTEM)) return 20;
    uint32_t mask = 0;
    if (!roomy && DDEnumSDDrive(&mask) != DD_ERR_NOT_INIT) return 21;
    if (roomy && DDSysFini() != DD_OK) return 22;
    return 0;
}

// Runs args[0] threads that lock, unlock, survey and call a card operation
// on drive kDrive (plug-in args[1]) without pause, then leaves the process
// with exit(7) while they are still inside the library.
VTT_HELPER(fault_exit_while_busy) {
    TestPlugin p(args.at(1));
    p.ServeDrives({kDrive});
    if (DDSysInit() != DD_OK) return 10;
    const int threads = std::stoi(args.at(0));
    static std::atomic<int> running{0};
    for (int t = 0; t < threads; ++t)
        std::thread([] {
            uint32_t h = 0, mask = 0;
            if (DDInit(&h, kDrive) != DD_OK) std::_Exit(11);
            ++running;
            for (;;) {
                DDLockDrive(h);
                DDGetMID(1, 1, h);
                DDEnumSDDrive(&mask);
                DDUnlockDrive(h);
            }
        }).detach();
    while (running < threads) support::SleepMs(1);
    support::SleepMs(20);
    std::exit(7);
}

class FaultCase : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        plugin = TestPlugin(dirs.AddCurrent("full", "SDfault"));
        ASSERT_TRUE(plugin.Loaded());
        plugin.ServeDrives({kDrive});
        ASSERT_DD(DD_OK, DDSysInit());
        ASSERT_DD(DD_OK, DDInit(&h, kDrive));
        ASSERT_DD(DD_OK, DDInit(&h2, kDrive));
    }
    void TearDown() override {
        if (child.handle) {
            support::Kill(child);
            support::WaitExit(child);
        }
        LibraryTest::TearDown();
    }

    // Starts helper `name` and waits until it has written `signal`.
    void StartHelper(const std::string &name, std::vector<std::string> args, const std::string &signal) {
        std::filesystem::remove(signal);
        args.insert(args.begin(), {"--vtt-helper", name});
        ASSERT_TRUE((child = support::SpawnSelf(args)).Started());
        ASSERT_TRUE(WaitForFile(signal)) << name << " did not get there";
    }
    void KillHelper() {
        support::Kill(child);
        ASSERT_EQ(support::kKilled, support::WaitExit(child));
    }
    std::string File(const char *name) const { return dirs.Scratch() + support::kSep + name; }

    TestPlugin plugin;
    uint32_t h = 0, h2 = 0;
    support::Process child;
};

template <typename F> uint64_t MsToRun(F f) {
    const uint64_t t0 = support::NowMs();
    f();
    return support::NowMs() - t0;
}

// The next waiter takes the dead holder's count over at once, and its
// release leaves the semaphore working again.
TEST_F(FaultCase, HolderKilledHoldingTheLockSemaphoreIsTakenOverAtOnce) {
    StartHelper("fault_hold_semaphore", {"MS_ExHandleTbl", File("held")}, File("held"));
    KillHelper();
    vt::MSectBlock *block = vtf::ProbeMSect("MS_ExHandleTbl");
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0, block->Count) << "the dead holder's count is not given back by itself";

    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDLockDrive(h)); }), kPromptMs)
        << "the count of a holder that has ended was not taken over at once";
    EXPECT_EQ(1, block->Count);
    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDUnlockDrive(h)); }), kPromptMs);
    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDLockDrive(h2)); }), kPromptMs);
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDGetMID(1, 1, h)) << "the lock still holds against other handles";
    EXPECT_DD(DD_OK, DDUnlockDrive(h2));
    EXPECT_EQ(1, block->Count);
    EXPECT_EQ(0, block->SpinLock);
}

// A stop lowers the count without the semaphore; a start takes the dead
// holder's count over at once.
TEST_F(FaultCase, HolderKilledHoldingTheStartSemaphoreIsTakenOverAtOnce) {
    SharedView shared;
    ASSERT_TRUE(shared.Found());
    const uint32_t count = shared.SysInitCount();
    StartHelper("fault_hold_semaphore", {"MS_SysInitCountAndProcID", File("held")}, File("held"));
    KillHelper();
    ASSERT_DD(DD_OK, DDFini(h));
    ASSERT_DD(DD_OK, DDFini(h2));

    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDSysFini()); }), kPromptMs);
    EXPECT_EQ(count - 1, shared.SysInitCount());
    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDSysInit()); }), kPromptMs);
    EXPECT_EQ(count, shared.SysInitCount());
    // A process attaching now takes its ProcID without waiting.
    const uint32_t next = shared.NextProcID();
    EXPECT_LT(MsToRun([&] { EXPECT_EQ(0, RunHelper("fault_stay_loaded", {File("pid"), File("pid")})); }),
              kPromptMs * 5);
    EXPECT_EQ(next + 1, shared.NextProcID());
}

// A holder that ended inside the spin lock is known at once by its holder
// identity, whether or not it also held the semaphore's count.
TEST_F(FaultCase, HolderKilledInsideTheSpinLockIsTakenOverAtOnce) {
    for (const char *semaphore : {"free", "holding"}) {
        SCOPED_TRACE(testing::Message() << "killed inside the spin lock, semaphore " << semaphore);
        StartHelper("fault_hold_spin_lock", {"MS_ExHandleTbl", File("held"), semaphore}, File("held"));
        KillHelper();
        vt::MSectBlock *block = vtf::ProbeMSect("MS_ExHandleTbl");
        ASSERT_NE(nullptr, block);
        EXPECT_NE(0, block->SpinLock);

        uint64_t ms = 0;
        RunBounded(kTakeOverLimitMs, "DDLockDrive: the spin lock of a holder killed inside it was not taken over",
                   [&] { ms = MsToRun([&] { EXPECT_DD(DD_OK, DDLockDrive(h)); }); });
        EXPECT_LT(ms, kPromptMs);
        EXPECT_EQ(0, block->SpinLock);
        EXPECT_EQ(1, block->Count);
        EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDUnlockDrive(h)); }), kPromptMs);
    }
}

// Shared by the two cases below: drive kDrive's lock is held by a dead
// process, and that must not keep anyone out.
void ExpectDeadHoldersLockIsFree(TestPlugin &plugin, uint32_t h, uint32_t h2) {
    SharedView shared;
    ASSERT_EQ(1u, shared.LockState(kDrive)) << "the killed holder's entry stays in the table";
    const uint32_t deadProcID = shared.LockProcID(kDrive);

    const uint32_t before = plugin.Calls(tp::kDDGetMID);
    EXPECT_DD(DD_OK, DDGetMID(1, 1, h)) << "a dead holder's lock blocks card operations";
    EXPECT_EQ(before + 1, plugin.Calls(tp::kDDGetMID));
    EXPECT_DD(DD_ERR_NOT_LOCKED, DDUnlockDrive(h)) << "the dead holder's lock is not this handle's";
    EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDLockDrive(h)); }), kPromptMs) << "the lock is taken over";
    EXPECT_NE(deadProcID, shared.LockProcID(kDrive));
    EXPECT_EQ(h, shared.LockHandle(kDrive));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDGetMID(1, 1, h2));
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
}

TEST_F(FaultCase, LockOfAKilledHolderIsTakenOver) {
    StartHelper("fault_lock_drive", {plugin.Path(), std::to_string(kDrive), File("pid")}, File("pid"));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDGetMID(1, 1, h)) << "a live holder's lock must hold";
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, DDLockDrive(h));
    KillHelper();
    CountEndedStarts(1);
    ExpectDeadHoldersLockIsFree(plugin, h, h2);
}

// A dead holder's OS process number given to a new process (which has the
// library loaded too) does not bring the holder back: liveness goes by
// ProcID, not by OS process number.
TEST_F(FaultCase, DeadHolderStaysDeadWhenItsProcessNumberIsReused) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "process numbers cannot be steered on Windows";
    StartHelper("fault_lock_drive", {plugin.Path(), std::to_string(kDrive), File("pid")}, File("pid"));
    const uint32_t deadPid = static_cast<uint32_t>(std::stoul(ReadTextFile(File("pid"))));
    KillHelper();
    CountEndedStarts(1);

    bool reused = false;
    for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
        if (!support::SetNextPid(deadPid)) GTEST_SKIP() << "cannot set the next process number (needs root)";
        StartHelper("fault_stay_loaded", {File("pid2"), File("done")}, File("pid2"));
        reused = std::stoul(ReadTextFile(File("pid2"))) == deadPid;
        if (!reused) {
            WriteTextFile(File("done"), "go");
            support::WaitExit(child);
            std::filesystem::remove(File("done"));
        }
    }
    if (!reused) GTEST_SKIP() << "the process number was taken by another process";
    ExpectDeadHoldersLockIsFree(plugin, h, h2);
    WriteTextFile(File("done"), "go");
    EXPECT_EQ(0, support::WaitExit(child));
}

// A killed holder's child made with fork() shares the open file that holds
// the parent's liveness token, but is not the parent: while it lives on,
// the dead parent's lock must still count as free.
TEST_F(FaultCase, LockOfAKilledHolderIsTakenOverWhileItsForkedChildLives) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "no fork on Windows";
    std::filesystem::remove(File("done"));
    StartHelper("fault_lock_drive_and_fork", {plugin.Path(), std::to_string(kDrive), File("pid"), File("done")},
                File("pid"));
    KillHelper();
    CountEndedStarts(1);
    ExpectDeadHoldersLockIsFree(plugin, h, h2);
    // The child ends, and with it its hold on the test's output.
    WriteTextFile(File("done"), "go");
    for (int i = 0; i < 500 && std::filesystem::exists(File("done")); ++i) support::SleepMs(10);
}

// The ProcID counter about to wrap: the process that draws next gets
// neither 0 (nobody, in the lock table) nor the number of a holder without a
// token, and its lock holds against others.
TEST_F(FaultCase, ProcIDCounterThatWrapsHandsOutNoZero) {
    vt::SharedSection *section = vtf::ProbeSection();
    ASSERT_NE(nullptr, section);
    std::atomic_ref<uint32_t> next(section->NextProcID);
    const uint32_t saved = next.load();
    for (uint32_t start : {0xFFFFFFFFu, 0u}) {
        SCOPED_TRACE(testing::Message() << "NextProcID " << start);
        next.store(start);
        StartHelper("fault_lock_drive", {plugin.Path(), std::to_string(kDrive), File("pid")}, File("pid"));
        SharedView shared;
        EXPECT_EQ(1u, shared.LockState(kDrive));
        EXPECT_NE(0u, shared.LockProcID(kDrive));
        EXPECT_NE(0xFFFFFFFFu, shared.LockProcID(kDrive));
        EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDGetMID(1, 1, h)) << "the new process's lock does not hold";
        KillHelper();
        CountEndedStarts(1);
        EXPECT_DD(DD_OK, DDLockDrive(h));
        EXPECT_DD(DD_OK, DDUnlockDrive(h));
    }
    // Numbers above any that live processes hold.
    next.store(saved + 1000);
}

// A /dev/shm with no room for the library's shared objects (a container's
// small default, or a user who filled it): the first process to load the
// library must not die of SIGBUS at its first store, but live and be told.
TEST_F(FaultCase, FirstStartWithAFullSharedMemoryFolderFailsCleanly) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "no /dev/shm on Windows";
    struct Case {
        uint32_t pagesFree;
        const char *expect;
    } cases[] = {{0, "refused"}, {1, "refused"}, {2, "refused"}, {3, "refused"}, {16, "ok"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pagesFree << " pages free in /dev/shm");
        const int code = support::RunSelfWithSmallShm({"--vtt-helper", "fault_start_expecting", c.expect}, c.pagesFree);
        if (code == support::kNoNamespace)
            GTEST_SKIP() << "cannot make a private mount namespace with a small /dev/shm here "
                            "(needs user namespaces, or CAP_SYS_ADMIN)";
        EXPECT_EQ(0, code) << "20: DDSysInit's answer, 21: a later call's, -7: killed by SIGBUS";
    }
}

// A process stopped while it holds the attach lock: a start meanwhile fails
// cleanly after the bounded wait, and an exit leaves after it, both at once.
TEST_F(FaultCase, StopInsideTheAttachLockHoldsUpStartsAndExitsForTheBoundedTimeOnly) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "the Windows loader's lock is its own";
    std::filesystem::remove(File("leave"));
    Child leaving("fault_stay_loaded", {File("pid"), File("leave")});
    ASSERT_TRUE(WaitForFile(File("pid")));
    StartHelper("fault_hold_attach_lock", {File("held")}, File("held"));

    const uint64_t t0 = support::NowMs();
    Child starting("fault_start_expecting", {"refused"});
    WriteTextFile(File("leave"), "go");
    const uint32_t limit = static_cast<uint32_t>(vt::kLibraryWaitMs + kSlackMs);
    EXPECT_EQ(0, starting.Wait(limit)) << "the start hung (-1) or did not fail cleanly";
    EXPECT_EQ(0, leaving.Wait(limit)) << "the exit hung (-1)";
    EXPECT_GE(support::NowMs() - t0 + 20, vt::kLibraryWaitMs) << "the attach lock was not waited for";
    KillHelper();
    EXPECT_EQ(0, RunHelper("fault_start_expecting", {"ok"})) << "a start after the stopped process has gone";
}

// A start that gets no attach lock in time has no shared section, and so
// no ProcID of its own: it must not take the liveness of one that is
// another process's. The dead holder's number is made the first free one,
// which is what such a start would take.
TEST_F(FaultCase, LockOfAKilledHolderStaysFreeWhileAStartThatTimedOutLives) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "the Windows loader's lock is its own, and its section always shared";
    vt::SharedSection *section = vtf::ProbeSection();
    ASSERT_NE(nullptr, section);
    std::atomic_ref<uint32_t> next(section->NextProcID);
    const uint32_t saved = next.load();
    next.store(1);
    StartHelper("fault_lock_drive", {plugin.Path(), std::to_string(kDrive), File("pid")}, File("pid"));
    next.store(saved);
    KillHelper();
    CountEndedStarts(1);
    StartHelper("fault_hold_attach_lock", {File("held")}, File("held"));

    std::filesystem::remove(File("leave"));
    Child timedOut("fault_stay_loaded", {File("pid2"), File("leave")});
    ASSERT_TRUE(WaitForFile(File("pid2"), static_cast<uint32_t>(vt::kLibraryWaitMs + kSlackMs)))
        << "the start did not give up on the attach lock";
    KillHelper();
    ExpectDeadHoldersLockIsFree(plugin, h, h2);
    WriteTextFile(File("leave"), "go");
    EXPECT_EQ(0, timedOut.Wait()) << "the process whose start timed out did not leave cleanly";
}

// Leaving the process (exit, or returning from main) while other threads
// are still inside the library: the library is torn down from the
// process's exit path, under those threads.
TEST_F(FaultCase, ProcessLeavingWhileItsThreadsAreInsideTheLibraryExitsCleanly) {
    const int rounds = support::IsWindowsBuild() ? 3 : 10;
    for (int r = 0; r < rounds; ++r)
        ASSERT_EQ(7, RunHelper("fault_exit_while_busy", {"3", plugin.Path()}))
            << "round " << r << ": the process did not end with its own exit code";
    CountEndedStarts(static_cast<uint32_t>(rounds)); // each left started
    // Its lock went with it, and no semaphore count (pinned by the
    // interleaving tests): a count a thread ended with is taken over at once.
    // A thread ended inside a spin lock leaves the exited process's identity
    // there: without the take-over this call never returns.
    RunBounded(kTakeOverLimitMs, "DDLockDrive: a spin lock left by a process that exited under its threads "
                                 "was not taken over",
               [&] { EXPECT_LT(MsToRun([&] { EXPECT_DD(DD_OK, DDLockDrive(h)); }), kPromptMs + kSlackMs); });
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
}

// A child made with fork() (without exec) shares the parent's ProcID and
// tables but is not the parent: leaving must not free the parent's drive
// locks, and it must not act on the parent's handles.
TEST_F(FaultCase, ForkedChildNeitherUsesNorFreesTheParentsLocks) {
    if (support::IsWindowsBuild()) GTEST_SKIP() << "no fork on Windows";
    ASSERT_DD(DD_OK, DDLockDrive(h));
    SharedView shared;
    const uint32_t holder = shared.LockProcID(kDrive);
    static uint32_t handle;
    handle = h;
    const int child = support::RunForkedChild([](void *) -> int {
        // 0: refused as a process that never started the library.
        if (DDUnlockDrive(handle) != DD_ERR_NOT_INIT) return 1;
        if (DDGetMID(1, 1, handle) != DD_ERR_NOT_INIT) return 2;
        return 0;
    }, nullptr);
    EXPECT_EQ(0, child) << "1: the child unlocked the parent's drive, 2: it used the parent's handle";
    EXPECT_EQ(1u, shared.LockState(kDrive)) << "the child's exit freed the parent's lock";
    EXPECT_EQ(holder, shared.LockProcID(kDrive));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDGetMID(1, 1, h2));
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
}

} // namespace
} // namespace vtt
