// Interleavings pinned at the library's pause points: one thread is parked
// between two loads or two stores of fields that are read without a lock,
// another thread or process acts, and the parked one goes on. Each case is
// the window a reader or writer leaves open, named by its pause point.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "call_thread.h"
#include "common/pause_point.h"
#include "helper_process.h"
#include "msect/msect.h"
#include "library_fixture.h"
#include "shared_count_guard.h"
#include "shared_view.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process.h"

namespace vtt {
namespace {

constexpr uint32_t kDrive = 4;

class Interleave : public LibraryTest {
protected:
    void Start() {
        p = TestPlugin(dirs.AddCurrent("full", "SDp"));
        ASSERT_TRUE(p.Loaded());
        p.ServeDrives({kDrive});
        ASSERT_DD(DD_OK, DDSysInit());
        ASSERT_TRUE(shared.Found());
    }
    std::string File(const std::string &name) const { return dirs.Scratch() + support::kSep + name; }

    TestPlugin p;
    SharedView shared;
};

// A survey stores a drive's slot in DriveMap and then its module: a DDInit
// or DDChkSDCard that meets the drive between the two stores must still find
// the driver, never answer that the drive has none.
TEST_F(Interleave, CallBetweenTheSurveysTwoStoresFindsTheDriver) {
    Start();
    struct Reader {
        const char *call;
        DDStatus (*run)();
    };
    const Reader readers[] = {
        {"DDInit", [] {
             uint32_t h = 0;
             const DDStatus s = DDInit(&h, kDrive);
             return s == DD_OK ? DDFini(h) : s;
         }},
        {"DDChkSDCard", [] { return DDChkSDCard(kDrive, 0); }},
    };
    for (const Reader &reader : readers) {
        SCOPED_TRACE(reader.call);
        // A survey that serves nothing leaves the drive unmapped, so the
        // next one writes both of its entries afresh.
        p.ServeDrives({});
        uint32_t mask = 0;
        ASSERT_DD(DD_OK, DDEnumSDDrive(&mask));
        p.ServeDrives({kDrive});
        CallThread survey([] {
            uint32_t m = 0;
            return DDEnumSDDrive(&m);
        }, "survey_between_map_and_module");
        ASSERT_TRUE(survey.Parked());
        // The reader may have to wait for the parked survey (which holds
        // ProcessLock); it is let go when the reader is done or blocked.
        CallThread call(reader.run);
        call.Finished(500);
        survey.Release();
        EXPECT_DD(DD_OK, call.Result());
        EXPECT_DD(DD_OK, survey.Result());
    }
}

// DDSysFini tests Initialised before it takes ProcessLock: a second stop that
// passed that test while a first one ran to the end must not stop the
// library again.
TEST_F(Interleave, SecondStopOfOneStartIsRefused) {
    Start();
    const uint32_t count = shared.SysInitCount();
    CallThread late([] { return DDSysFini(); }, "sysfini_after_initialised_test");
    ASSERT_TRUE(late.Parked());
    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_DD(DD_ERR_NOT_INIT, late.Result());
    EXPECT_EQ(count - 1, shared.SysInitCount());
    EXPECT_EQ(1u, p.Calls(tp::kDDSysFini));
}

// A second DDSysInit of one process between the start's own two steps is
// refused and changes nothing either. The first start marked itself under
// way before its pause point, so the order is fixed: the second is refused
// at once, and the first, let go, completes.
TEST_F(Interleave, SecondStartBesideAStartIsRefused) {
    p = TestPlugin(dirs.AddCurrent("full", "SDp"));
    p.ServeDrives({kDrive});
    ASSERT_EQ(0u, shared.SysInitCount()) << "another process of this copy is started";
    CallThread first([] { return DDSysInit(); }, "sysinit_before_lock_wipe");
    ASSERT_TRUE(first.Parked());
    EXPECT_DD(DD_ERR_ALREADY_INIT, DDSysInit()) << "the second start, beside the parked first one";
    EXPECT_EQ(0u, p.Calls(tp::kDDSysInit)) << "the refused start reached the plug-in";
    EXPECT_DD(DD_OK, first.Result()) << "the first start, let go";
    EXPECT_EQ(1u, shared.SysInitCount());
    EXPECT_EQ(1u, p.Calls(tp::kDDSysInit));
}

// A start whose test of SysInitCount found no process started wipes the lock
// table. Another process that starts and takes a lock meanwhile must keep it.
// The helpers' own instance of the plug-in serves kDrive too.
bool ServeInThisProcess(const std::string &plugin, TestPlugin &p) {
    p = TestPlugin(plugin);
    if (!p.Loaded()) return false;
    p.ServeDrives({kDrive});
    return true;
}

VTT_HELPER(start_and_lock) {
    TestPlugin p;
    if (args.size() != 3 || !ServeInThisProcess(args[2], p)) return 100;
    if (DDSysInit() != DD_OK) return 101;
    uint32_t h = 0;
    if (DDInit(&h, kDrive) != DD_OK) return 102;
    if (DDLockDrive(h) != DD_OK) return 103;
    if (!WriteTextFile(args[0], "locked")) return 104;
    if (!WaitForFile(args[1])) return 105;
    return 0;
}

TEST_F(Interleave, StartAfterItsCountTestKeepsAnotherProcesssLock) {
    p = TestPlugin(dirs.AddCurrent("full", "SDp"));
    p.ServeDrives({kDrive});
    ASSERT_EQ(0u, shared.SysInitCount()) << "another process of this copy is started";
    CallThread start([] { return DDSysInit(); }, "sysinit_before_lock_wipe");
    ASSERT_TRUE(start.Parked());
    Child other("start_and_lock", {File("locked"), File("done"), p.Path()});
    // The other process either gets through now or waits for this start.
    WaitForFile(File("locked"), 1000);
    start.Release();
    EXPECT_DD(DD_OK, start.Result());
    ASSERT_TRUE(WaitForFile(File("locked"), 10000));
    EXPECT_EQ(1u, shared.LockState(kDrive)) << "the other process's lock was wiped";
    EXPECT_EQ(2u, shared.SysInitCount());
    WriteTextFile(File("done"), "");
    EXPECT_EQ(0, other.Wait());
    CountEndedStarts(1); // the other process ends started
}

// The lock test of a card operation reads the entry's Handle and then its
// ProcID. Between the two, another process's lock by a handle of the same
// number gives way to a lock by a second handle of this process: the card
// operation must not take the two reads for a lock of its own.
VTT_HELPER(lock_as_handle_2) {
    TestPlugin p;
    if (args.size() != 4 || !ServeInThisProcess(args[3], p)) return 100;
    if (DDSysInit() != DD_OK) return 101;
    uint32_t h1 = 0, h2 = 0;
    if (DDInit(&h1, kDrive) != DD_OK || DDInit(&h2, kDrive) != DD_OK || h2 != 2) return 102;
    if (DDLockDrive(h2) != DD_OK) return 103;
    if (!WriteTextFile(args[0], "locked")) return 104;
    if (!WaitForFile(args[1])) return 105;
    if (DDUnlockDrive(h2) != DD_OK) return 106;
    if (!WriteTextFile(args[2], "unlocked")) return 107;
    return 0;
}

TEST_F(Interleave, LockTestAcrossAChangeOfHolderSeesOneHolder) {
    Start();
    uint32_t h1 = 0, h2 = 0;
    ASSERT_DD(DD_OK, DDInit(&h1, kDrive));
    ASSERT_DD(DD_OK, DDInit(&h2, kDrive));
    ASSERT_EQ(2u, h2);
    Child other("lock_as_handle_2", {File("locked"), File("unlock"), File("unlocked"), p.Path()});
    ASSERT_TRUE(WaitForFile(File("locked"), 10000));
    CallThread read([h2] { return DDSecureRead(1, 2, 3, h2); }, "lock_state_between_handle_and_procid");
    ASSERT_TRUE(read.Parked());
    WriteTextFile(File("unlock"), "");
    ASSERT_TRUE(WaitForFile(File("unlocked"), 10000));
    ASSERT_DD(DD_OK, DDLockDrive(h1));
    const uint32_t reads = p.Calls(tp::kDDSecureRead);
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, read.Result());
    EXPECT_EQ(reads, p.Calls(tp::kDDSecureRead)) << "the card operation reached the plug-in";
    EXPECT_EQ(0, other.Wait());
    CountEndedStarts(1); // the other process ends started
    EXPECT_DD(DD_OK, DDUnlockDrive(h1));
}

// A lock call refuses on a reading of the entry taken before the
// semaphore, and only refuses there. Parked after a reading that found the
// drive free, it meets another process's lock: it must find that lock under
// the semaphore and be refused, never write over it.
TEST_F(Interleave, LockParkedAfterReadingTheDriveFreeKeepsAnotherProcesssLock) {
    Start();
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    CallThread lock([h] { return DDLockDrive(h); }, "lock_entry_after_unlocked_read");
    ASSERT_TRUE(lock.Parked());
    Child other("start_and_lock", {File("locked"), File("done"), p.Path()});
    ASSERT_TRUE(WaitForFile(File("locked"), 10000)) << "the other process did not lock the drive";
    const uint32_t told = p.Calls(tp::kDDLockDrive);
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, lock.Result()) << "the lock was taken over a live holder";
    EXPECT_EQ(told + 1, p.Calls(tp::kDDLockDrive)) << "the refused lock did not reach the plug-in";
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, DDSecureRead(1, 2, 3, h)) << "the other process's lock was lost";
    EXPECT_DD(DD_ERR_NOT_LOCKED, DDUnlockDrive(h));
    WriteTextFile(File("done"), "");
    EXPECT_EQ(0, other.Wait());
    CountEndedStarts(1); // the other process ends started; its detach frees its lock
    EXPECT_DD(DD_OK, DDLockDrive(h));
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
}

// Leaving the process with exit() while another of its threads locks and
// unlocks without pause, at the two moments that matter:
// - "after detach" (POSIX, where the detach runs under the other threads):
//   once the detach has let go of "MS_ExHandleTbl" the thread may take it
//   again, and the process end with it held. The detach is held at its last
//   point until the thread is back inside (parked at the unlock's lock
//   test, for good) or has been stopped before it (parked where a leaving
//   process's thread meets the semaphore shut).
// - "inside" (Windows, where the system ends the other threads before the
//   detach): the thread is parked inside the semaphore when exit() is
//   called, and ended there.
std::atomic<bool> g_leaving{false};
std::atomic<bool> g_detached{false};
std::atomic<bool> g_otherParked{false};

void DD_CALL ParkAfterDetach(const char *point) {
    if (std::strcmp(point, "detach_after_lock_release") == 0) {
        g_detached = true;
        for (int i = 0; i < 5000 && !g_otherParked; ++i) support::SleepMs(1);
        return;
    }
    if (std::strcmp(point, "wait_parked_at_exit") == 0) g_otherParked = true;
    if (g_detached && std::strcmp(point, "lock_state_between_handle_and_procid") == 0) {
        g_otherParked = true;
        for (;;) support::SleepMs(1000);
    }
}

void DD_CALL ParkInside(const char *point) {
    if (g_leaving && std::strcmp(point, "lock_state_between_handle_and_procid") == 0) {
        g_otherParked = true;
        for (;;) support::SleepMs(1000);
    }
}

VTT_HELPER(exit_while_unlocking) {
    TestPlugin p;
    if (args.size() != 2 || !ServeInThisProcess(args[1], p)) return 100;
    if (DDSysInit() != DD_OK) return 101;
    static uint32_t h = 0;
    if (DDInit(&h, kDrive) != DD_OK) return 102;
    const bool inside = args[0] == "inside";
    VtSetPauseHook(inside ? ParkInside : ParkAfterDetach);
    std::thread([] {
        for (;;) {
            DDLockDrive(h);
            DDUnlockDrive(h);
        }
    }).detach();
    support::SleepMs(20);
    g_leaving = true;
    for (int i = 0; inside && i < 5000 && !g_otherParked; ++i) support::SleepMs(1);
    if (inside && !g_otherParked) return 103;
    std::exit(7);
}

// The exit must be prompt, and the semaphore free once that process has
// gone: a count it took with it would cost the next process at the
// installation a time-out (and a wait for it, the exit itself).
TEST_F(Interleave, ExitUnderAThreadInsideTheLockTableLeavesItsSemaphoreFree) {
    Start();
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    // Half the library's 10 s wait: a lost count costs all of it.
    constexpr uint64_t kBoundMs = 5000;
    const char *moment = support::IsWindowsBuild() ? "inside" : "after detach";
    uint64_t t0 = support::NowMs();
    Child leaving("exit_while_unlocking", {moment, p.Path()});
    ASSERT_EQ(7, leaving.Wait());
    CountEndedStarts(1); // it left started
    EXPECT_LT(support::NowMs() - t0, kBoundMs) << "the exit waited out a time-out";
    t0 = support::NowMs();
    EXPECT_DD(DD_OK, DDLockDrive(h));
    EXPECT_LT(support::NowMs() - t0, kBoundMs) << "the process left \"MS_ExHandleTbl\" taken";
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
}

// A start raises SysInitCount before it sets Initialised, a stop clears
// Initialised before it lowers the count: so the count never leaves out a
// process that counts itself as started, and the guard of a process half
// way through a start or stop refuses its calls.
TEST_F(Interleave, CountCoversTheProcessHalfWayThroughAStartOrAStop) {
    p = TestPlugin(dirs.AddCurrent("full", "SDp"));
    ASSERT_TRUE(p.Loaded());
    p.ServeDrives({kDrive});
    const uint32_t base = shared.SysInitCount();
    struct Step {
        const char *point;
        DDStatus (*call)();
        uint32_t countAfter;
    };
    const Step steps[] = {{"sysinit_between_count_and_initialised", DDSysInit, base + 1},
                          {"sysfini_between_initialised_and_count", DDSysFini, base}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.point);
        CallThread call(step.call, step.point);
        ASSERT_TRUE(call.Parked());
        EXPECT_EQ(base + 1, shared.SysInitCount());
        uint32_t mask = 0;
        EXPECT_DD(DD_ERR_NOT_INIT, DDEnumSDDrive(&mask));
        EXPECT_DD(DD_OK, call.Result());
        EXPECT_EQ(step.countAfter, shared.SysInitCount());
    }
}

// DDInit stores the plug-in's handle in the row before the row's drive: a
// call on that handle number from another thread meanwhile finds the row
// closed, and never reaches the plug-in with the free marker as its handle.
TEST_F(Interleave, CallOnARowBeingOpenedFindsItClosed) {
    Start();
    CallThread open([] {
        uint32_t h = 0;
        return DDInit(&h, kDrive);
    }, "init_between_driver_handle_and_drive");
    ASSERT_TRUE(open.Parked());
    EXPECT_DD(DD_ERR_BAD_HANDLE, DDSecureRead(1, 2, 3, 1));
    EXPECT_EQ(0u, p.Calls(tp::kDDSecureRead));
    EXPECT_DD(DD_OK, open.Result());
    EXPECT_DD(DD_OK, DDSecureRead(1, 2, 3, 1));
    EXPECT_EQ(tp::kDefaultPluginHandle, p.LastArg(tp::kDDSecureRead, 3));
}

// A survey parked after it has counted itself as a call under way, then a
// stop, which sets Stopping and waits for that call.
struct StopBehindAParkedSurvey {
    CallThread survey{[] {
        uint32_t m = 0;
        return DDEnumSDDrive(&m);
    }, "handleless_call_after_count"};
    bool parked = survey.Parked();
    CallThread stop{[] { return DDSysFini(); }};
};

// A call that reaches plug-ins without a handle counts itself before it
// tests Stopping; DDSysFini sets Stopping before it reads the count. A call
// parked between its two steps is either waited for or refused: the stop
// must not unload the plug-in under it.
TEST_F(Interleave, StopWaitsForACallBetweenItsCountAndItsStopTest) {
    Start();
    StopBehindAParkedSurvey s;
    ASSERT_TRUE(s.parked);
    EXPECT_FALSE(s.stop.Finished(300)) << "the stop did not wait for the call under way";
    EXPECT_EQ(0u, p.Calls(tp::kDDSysFini));
    const uint32_t asked = p.Calls(tp::kDDSysDrive);
    EXPECT_DD(DD_ERR_NOT_INIT, s.survey.Result());
    EXPECT_DD(DD_OK, s.stop.Result());
    EXPECT_EQ(asked, p.Calls(tp::kDDSysDrive)) << "the plug-in was asked after the stop began";
}

// DDInit on a drive already surveyed skips the handle-less call count and
// tests Stopping under ProcessLock instead: once a stop has set it (here
// while it waits for a survey parked after its count), such a DDInit is
// refused and never reaches the plug-in, as every other handle-less call.
TEST_F(Interleave, InitOnASurveyedDriveIsRefusedOnceAStopBegan) {
    Start();
    uint32_t mask = 0;
    ASSERT_DD(DD_OK, DDEnumSDDrive(&mask));
    StopBehindAParkedSurvey s;
    ASSERT_TRUE(s.parked);
    EXPECT_FALSE(s.stop.Finished(300)) << "the stop did not wait for the call under way";
    uint32_t h = 0;
    EXPECT_DD(DD_ERR_NOT_INIT, DDInit(&h, kDrive));
    EXPECT_EQ(0u, p.Calls(tp::kDDInit));
    EXPECT_DD(DD_ERR_NOT_INIT, s.survey.Result());
    EXPECT_DD(DD_OK, s.stop.Result());
}

// A process stopped while it holds one of the library's semaphores (a
// debugger's breakpoint, Ctrl-Z), for longer than the library waits: the
// other process's call ends with DD_ERR_BUSY after its wait and changes
// nothing, and the stopped one goes on as sole holder when it resumes.
// The helper parks once at args[0], saying so in args[1], until args[2]
// appears; args[3] is the plug-in, args[4] the call ("lock" or "start");
// its call's result is written to args[5], and it ends when args[6] appears.
std::string g_parkAt, g_parkedFile, g_goFile;

void DD_CALL ParkOnce(const char *point) {
    if (g_parkAt.empty() || g_parkAt != point) return;
    g_parkAt.clear();
    WriteTextFile(g_parkedFile, "parked");
    WaitForFile(g_goFile, 120000);
}

VTT_HELPER(park_holding_a_semaphore) {
    TestPlugin p;
    if (args.size() != 7 || !ServeInThisProcess(args[3], p)) return 100;
    g_parkedFile = args[1];
    g_goFile = args[2];
    DDStatus result = 0;
    uint32_t h = 0;
    if (args[4] == "lock") {
        if (DDSysInit() != DD_OK || DDInit(&h, kDrive) != DD_OK) return 101;
        g_parkAt = args[0];
        VtSetPauseHook(ParkOnce);
        result = DDLockDrive(h);
    } else {
        g_parkAt = args[0];
        VtSetPauseHook(ParkOnce);
        result = DDSysInit();
    }
    VtSetPauseHook(nullptr);
    if (!WriteTextFile(args[5], StatusName(result))) return 102;
    if (!WaitForFile(args[6])) return 103;
    if (args[4] == "lock" && (DDUnlockDrive(h) != DD_OK || DDFini(h) != DD_OK)) return 104;
    return DDSysFini() == DD_OK ? 0 : 105;
}

class StoppedHolder : public Interleave {
protected:
    // Starts the helper parked inside `point` of its call `call`.
    void Park(const char *point, const char *call) {
        helper.emplace("park_holding_a_semaphore",
                       std::vector<std::string>{point, File("parked"), File("go"), p.Path(), call,
                                                File("result"), File("end")});
        ASSERT_TRUE(WaitForFile(File("parked"), 30000)) << "the helper did not park at " << point;
    }
    // Lets it go; its own call must succeed.
    void Resume() {
        WriteTextFile(File("go"), "");
        ASSERT_TRUE(WaitForFile(File("result"), 30000)) << "the stopped holder did not finish its call";
        EXPECT_EQ(StatusName(DD_OK), ReadTextFile(File("result"))) << "the stopped holder's own call";
    }
    void End() {
        WriteTextFile(File("end"), "");
        EXPECT_EQ(0, helper->Wait());
    }
    std::optional<Child> helper;
};

TEST_F(StoppedHolder, LockCallBehindAStoppedHolderOfTheLockTableIsBusyAndChangesNothing) {
    Start();
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    Park("lock_entry_under_semaphore", "lock");
    const uint32_t told = p.Calls(tp::kDDLockDrive);
    const uint64_t t0 = support::NowMs();
    EXPECT_DD(DD_ERR_BUSY, DDLockDrive(h)) << "the lock was taken beside a live holder of the table";
    EXPECT_GE(support::NowMs() - t0 + 20, vt::kLibraryWaitMs) << "the call gave up before its wait";
    EXPECT_EQ(0u, shared.LockState(kDrive)) << "a busy call changed the entry";
    EXPECT_EQ(told, p.Calls(tp::kDDLockDrive)) << "a busy call told the plug-in";
    Resume();
    EXPECT_EQ(1u, shared.LockState(kDrive));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, DDLockDrive(h));
    EXPECT_DD(DD_ERR_NOT_LOCKED, DDUnlockDrive(h));
    End();
    EXPECT_EQ(0u, shared.LockState(kDrive));
    EXPECT_DD(DD_OK, DDFini(h));
}

TEST_F(StoppedHolder, StartBehindAStoppedHolderOfTheStartSemaphoreIsBusyAndChangesNothing) {
    p = TestPlugin(dirs.AddCurrent("full", "SDp"));
    p.ServeDrives({kDrive});
    const uint32_t count = shared.SysInitCount();
    Park("sysinit_count_under_semaphore", "start");
    const uint32_t loads = p.Calls(tp::kDDSysInit), unloads = p.Calls(tp::kDDSysFini);
    const uint64_t t0 = support::NowMs();
    EXPECT_DD(DD_ERR_BUSY, DDSysInit()) << "the start went on beside a live holder of its semaphore";
    EXPECT_GE(support::NowMs() - t0 + 20, vt::kLibraryWaitMs) << "the call gave up before its wait";
    EXPECT_EQ(count, shared.SysInitCount());
    EXPECT_EQ(0u, p.Calls(tp::kDDSysInit) - loads) << "a busy start loaded the plug-ins";
    EXPECT_EQ(unloads, p.Calls(tp::kDDSysFini));
    Resume();
    EXPECT_EQ(count + 1, shared.SysInitCount());
    EXPECT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(count + 2, shared.SysInitCount());
    End();
}

} // namespace
} // namespace vtt
