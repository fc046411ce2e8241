// The cross-process semaphore, tested through a build of it with pause
// points (no loader hooks): creation rules, release and wait results, a hold
// across processes, recovery from a creator or holder that died, a holder
// stopped inside the spin lock or the fill that keeps it, and holder
// identities that two copies of the code keep apart.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_call.h"
#include "core_names.h"
#include "helper_process.h"
#include "common/pause_point.h"
#include "msect/msect.h"
#include "msect/msect_names.h"
#include "platform/os.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace vtt {
namespace {

// Semaphores under test get a name of their own, removed before and after.
constexpr const char kName[] = "VTT_msect_test";

// Liveness tokens of the test's processes, far above the ProcIDs that the
// library hands out; kNeverLived has no token at any time.
constexpr uint32_t kTestProcID = 0xFFFFF001u;
constexpr uint32_t kHelperProcID = 0xFFFFF002u;
constexpr uint32_t kNeverLived = 0xFFFFF003u;
constexpr uint32_t kWaiterProcID = 0xFFFFF004u;

// Where this process stops (once), and the files that say so and let it go.
struct Pause {
    std::string where, pausedFile, resumeFile;
} g_pause;

} // namespace
} // namespace vtt

// The pause point of the semaphore's test build: sleeping until told to go
// on is, for the other processes, what a stop (a debugger, Ctrl-Z) is.
void vt::PausePoint(const char *where) {
    vtt::Pause &p = vtt::g_pause;
    if (p.where.empty() || p.where != where) return;
    p.where.clear();
    vtt::WriteTextFile(p.pausedFile, "paused");
    vtt::WaitForFile(p.resumeFile);
}

namespace vtt {
namespace {

class MSectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (vt::os::ProcessTokenID() == 0) {
            ASSERT_TRUE(vt::os::ProcessTokenCreate(kTestProcID));
        }
        DiscardSemaphoreObjects(kName);
    }
    void TearDown() override {
        for (vt::MSect *s : opened_) vt::MSectClose(s);
        DiscardSemaphoreObjects(kName);
    }
    vt::MSect *Create(int32_t initial, int32_t maximum, const char *name = kName) {
        vt::MSect *s = vt::MSectCreate(initial, maximum, name);
        if (s) opened_.push_back(s);
        return s;
    }

private:
    std::vector<vt::MSect *> opened_;
};

TEST_F(MSectTest, CreationRefusesBadCountsAndOverlongNamesWithInvalidParameter) {
    const std::string name128(128, 'n'), name129(129, 'n');
    struct Case {
        int32_t initial, maximum;
        const char *name;
        bool accepted;
    } cases[] = {
        {0, 0, kName, false},          // maximum below 1
        {0, -5, kName, false},
        {2, 1, kName, false},          // initial above maximum
        {-1, 1, kName, false},         // negative initial
        {0, 1, name129.c_str(), false}, // name of 129 bytes
        {0, 1, name128.c_str(), true},  // 128 bytes is the limit
        {1, 1, nullptr, true},          // unnamed: private to the process
        {0, 3, kName, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MSectCreate(" << c.initial << ", " << c.maximum << ", "
                                        << (c.name ? std::to_string(std::strlen(c.name)) + "-byte name" : "null")
                                        << ")");
        DiscardSemaphoreObjects(name128.c_str());
        vt::os::SetLastError(vt::os::Error::None);
        vt::MSect *s = Create(c.initial, c.maximum, c.name);
        EXPECT_EQ(c.accepted, s != nullptr);
        if (!c.accepted) {
            EXPECT_EQ(vt::os::Error::InvalidParameter, vt::os::LastError());
        }
        if (s) {
            EXPECT_EQ(1, s->Block->Ready);
            EXPECT_EQ(c.initial, s->Block->Count);
            EXPECT_EQ(c.maximum, s->Block->MaxCount);
        }
    }
    DiscardSemaphoreObjects(name128.c_str());
}

TEST_F(MSectTest, ReleaseBeyondTheMaximumFailsAndChangesNothing) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    for (int32_t n : {1, -1}) {
        SCOPED_TRACE(n);
        const int32_t waiters = s->Block->Waiters;
        int32_t prev = -99;
        vt::os::SetLastError(vt::os::Error::None);
        EXPECT_EQ(0, vt::MSectRelease(s, n, &prev));
        EXPECT_EQ(vt::os::Error::InvalidParameter, vt::os::LastError());
        EXPECT_EQ(1, prev) << "the count before the call is still reported";
        EXPECT_EQ(1, s->Block->Count);
        EXPECT_EQ(waiters, s->Block->Waiters);
    }
    // A release that fits does succeed.
    ASSERT_EQ(0u, vt::MSectWait(s, 100));
    int32_t prev = -99;
    EXPECT_EQ(1, vt::MSectRelease(s, 1, &prev));
    EXPECT_EQ(0, prev);
    EXPECT_EQ(1, s->Block->Count);
}

TEST_F(MSectTest, WaitOnAZeroCountTimesOutAndLeavesTheCount) {
    vt::MSect *s = Create(0, 1);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(258u, vt::MSectWait(s, 100));
    EXPECT_EQ(0, s->Block->Count);
    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    EXPECT_EQ(0u, vt::MSectWait(s, 100)) << "released count is taken";
}

// Child: opens the parent's semaphore (count 1, maximum 1, as the library
// makes its own), shows that a short wait fails, signals args[0], then waits
// for the parent's release. Exit 0 when both waits went as expected.
VTT_HELPER(msect_wait_for_parent) {
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 10;
    const int rc = [s, &args] {
        if (s->Block->Count != 0) return 11;                // the parent's hold was kept
        if (vt::MSectWait(s, 100) != 258) return 12;        // blocked by the parent
        if (!WriteTextFile(args.at(0), "waiting")) return 13;
        if (vt::MSectWait(s, 30000) != 0) return 14;        // the parent's release wakes it
        if (vt::MSectRelease(s, 1, nullptr) != 1) return 15;
        return 0;
    }();
    vt::MSectClose(s);
    return rc;
}

TEST_F(MSectTest, AHoldInOneProcessBlocksAnotherUntilReleased) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0u, vt::MSectWait(s, 100));
    const std::string waiting = std::string(kName) + ".waiting";
    std::remove(waiting.c_str());
    Child child("msect_wait_for_parent", {waiting});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitForFile(waiting));
    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    EXPECT_EQ(0, child.Wait()) << "exit codes: 11 count reset, 12 not blocked, 14 not woken";
    EXPECT_EQ(1, s->Block->Count);
    std::remove(waiting.c_str());
}

TEST_F(MSectTest, BlockThatNeverBecomesReadyIsFilledAtOnce) {
    // A creator that died before it filled the block: it exists, Ready 0.
    vt::os::SharedBlock stale;
    bool existed = true;
    ASSERT_TRUE(vt::os::SharedBlockOpen((std::string(vt::kMSectBlockPrefix) + kName).c_str(),
                                        sizeof(vt::MSectBlock), stale, existed));
    ASSERT_FALSE(existed);
    static_cast<vt::MSectBlock *>(stale.view)->Count = 5;

    const uint64_t t0 = vt::os::MonotonicMs();
    vt::MSect *s = nullptr;
    RunBounded(kTakeOverLimitMs, "MSectCreate: a block whose creator died before it filled it was not filled",
               [&] { s = Create(1, 1); });
    ASSERT_NE(nullptr, s);
    EXPECT_LT(vt::os::MonotonicMs() - t0, 1000u) << "nobody holds the fill: no time limit applies";
    EXPECT_EQ(1, s->Block->Ready);
    EXPECT_EQ(1, s->Block->Count);
    EXPECT_EQ(1, s->Block->MaxCount);
    EXPECT_EQ(0u, vt::MSectWait(s, 100));
    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    vt::os::SharedBlockClose(stale);
}

TEST_F(MSectTest, SpinLockLeftHeldByADeadHolderIsTakenOverAtOnce) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(static_cast<int32_t>(vt::os::HolderIdentity()), s->Holder);
    const uint64_t t0 = vt::os::MonotonicMs();
    s->Block->SpinLock = static_cast<int32_t>(kNeverLived); // as a holder that died inside it
    RunBounded(kTakeOverLimitMs, "MSectWait: a spin lock left by a dead holder was not taken over",
               [&] { EXPECT_EQ(0u, vt::MSectWait(s, 100)); });
    EXPECT_EQ(0, s->Block->SpinLock);
    EXPECT_EQ(0, s->Block->Count);
    s->Block->SpinLock = static_cast<int32_t>(kNeverLived);
    RunBounded(kTakeOverLimitMs, "MSectRelease: a spin lock left by a dead holder was not taken over",
               [&] { EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr)); });
    EXPECT_EQ(0, s->Block->SpinLock);
    EXPECT_EQ(1, s->Block->Count);
    EXPECT_LT(vt::os::MonotonicMs() - t0, 1000u) << "a dead holder is known at once; no time limit applies";
}

// Child: with a liveness token of its own, opens the parent's semaphore and
// runs args[1] ("wait", or "release N"), stopping at pause point args[0]
// inside the spin lock until args[3] appears (args[2] says it has stopped).
// After a wait it writes args[4] and holds the semaphore until args[5]
// appears. Exit 0 when its own call went as expected.
VTT_HELPER(msect_stop_inside) {
    if (!vt::os::ProcessTokenCreate(kHelperProcID)) return 10;
    vt::MSect *s = vt::MSectCreate(0, 2, kName);
    if (!s) return 11;
    g_pause = {args.at(0), args.at(2), args.at(3)};
    int rc = 0;
    if (args.at(1) == "wait") {
        if (vt::MSectWait(s, 30000) != 0) rc = 12;
        else if (!WriteTextFile(args.at(4), "held") || !WaitForFile(args.at(5))) rc = 13;
        else if (vt::MSectRelease(s, 1, nullptr) != 1) rc = 14;
    } else if (vt::MSectRelease(s, std::stoi(args.at(1).substr(8)), nullptr) != 1) {
        rc = 15;
    }
    vt::MSectClose(s);
    return rc;
}

// A second process stopped inside the spin lock at each moment where a stop
// matters, well past any time limit, while this process wants the same
// semaphore: the stopped process keeps the spin lock, so nothing it read
// goes stale, and every count comes out exact. A holder killed there is
// taken over at once.
TEST_F(MSectTest, HolderStoppedInsideTheSpinLockKeepsItAndCountsStayExact) {
    struct Case {
        const char *where;
        int32_t initial, maximum;
        const char *helperCall;
        const char *ownCall; // this process's call while the helper is stopped
        uint32_t ownResult;  // MSectWait's result, or MSectRelease's
        bool kill;           // the stopped helper is killed instead of let go
        int32_t finalCount;
    } cases[] = {
        // Read Count 1 and is about to take it: this process must not take
        // it too, and gets it only once the helper releases.
        {"wait_after_count_read", 1, 1, "wait", "wait", 0, false, 1},
        // Read Waiters 0 and is about to add the count without a wake-up:
        // a waiter that slipped in would sleep with the semaphore free.
        {"release_after_waiters_read", 0, 1, "release 1", "wait", 0, false, 1},
        // Read Count 0 and is about to write 2: a release slipping in would
        // be lost, and the count pass the maximum.
        {"release_after_count_read", 0, 2, "release 2", "release 1", 0, false, 2},
        // Killed with Count read and not yet taken: the count is still there.
        {"wait_after_count_read", 1, 1, "wait", "wait", 0, true, 1},
    };
    const uint64_t stoppedMs = 2500;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "helper stopped at \"" << c.where << "\" in " << c.helperCall
                                        << (c.kill ? ", then killed" : ""));
        // Each case makes the semaphore afresh (on Windows its objects go
        // with the last handle, closed at the end of the case).
        DiscardSemaphoreObjects(kName);
        vt::MSect *s = vt::MSectCreate(c.initial, c.maximum, kName);
        ASSERT_NE(nullptr, s);
        const std::string base = std::string(kName) + ".stop.";
        const std::string paused = base + "paused", resume = base + "resume", held = base + "held",
                          release = base + "release";
        for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());

        std::optional<Child> helper;
        helper.emplace("msect_stop_inside", std::vector<std::string>{c.where, c.helperCall, paused, resume, held, release});
        ASSERT_TRUE(helper->Started());
        ASSERT_TRUE(WaitForFile(paused));
        const int32_t helperHolder = s->Block->SpinLock;
        EXPECT_NE(0, helperHolder);
        EXPECT_NE(s->Holder, helperHolder);

        std::atomic<bool> done{false};
        uint32_t result = 99;
        uint64_t cpuUs = 0;
        std::thread own([&] {
            const uint64_t cpu0 = support::ThreadCpuUs();
            if (std::strcmp(c.ownCall, "wait") == 0) {
                result = vt::MSectWait(s, vt::kLibraryWaitMs);
                if (result == 0) vt::MSectRelease(s, 1, nullptr);
            } else {
                result = static_cast<uint32_t>(vt::MSectRelease(s, 1, nullptr));
            }
            cpuUs = support::ThreadCpuUs() - cpu0;
            done = true;
        });
        vt::os::SleepMs(static_cast<uint32_t>(stoppedMs));
        EXPECT_FALSE(done) << "this process got past a live holder stopped inside the spin lock";
        EXPECT_EQ(helperHolder, s->Block->SpinLock) << "the stopped holder lost the spin lock";

        const uint64_t let = vt::os::MonotonicMs();
        if (c.kill) {
            EXPECT_EQ(-1, helper->Wait(0));
        } else {
            WriteTextFile(resume, "go");
            if (std::strcmp(c.helperCall, "wait") == 0) {
                EXPECT_TRUE(WaitForFile(held));
                vt::os::SleepMs(200);
                EXPECT_FALSE(done) << "both processes hold the semaphore";
                WriteTextFile(release, "go");
            }
        }
        RunBounded(kTakeOverLimitMs,
                   c.kill ? "the spin lock of a holder killed inside it was not taken over"
                          : "this process's call did not return once the stopped holder went on",
                   [&] { own.join(); });
        EXPECT_EQ(c.ownResult, result);
        EXPECT_LT(cpuUs, stoppedMs * 1000 / 4) << "the waiter spun through the stop instead of sleeping";
        EXPECT_LT(vt::os::MonotonicMs() - let, 5000u) << "this process was not let through promptly";
        if (!c.kill) {
            EXPECT_EQ(0, helper->Wait()) << "the helper's own call failed";
        }
        helper.reset();
        EXPECT_EQ(c.finalCount, s->Block->Count);
        EXPECT_EQ(0, s->Block->SpinLock);
        EXPECT_EQ(0, s->Block->Waiters);
        vt::MSectClose(s);
        for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());
    }
}

// A wait behind a holder stopped inside the spin lock ends at its own time,
// holding nothing, and the semaphore is whole once the holder goes on.
TEST_F(MSectTest, WaitBehindAStoppedSpinLockHolderEndsAtItsTime) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    const std::string base = std::string(kName) + ".bound.";
    const std::string paused = base + "paused", resume = base + "resume", held = base + "held",
                      release = base + "release";
    for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());
    Child helper("msect_stop_inside", {"wait_after_count_read", "wait", paused, resume, held, release});
    ASSERT_TRUE(WaitForFile(paused));
    const int32_t helperHolder = s->Block->SpinLock;

    std::atomic<bool> done{false};
    uint32_t result = 99;
    std::thread own([&] {
        result = vt::MSectWait(s, 1000);
        done = true;
    });
    for (int i = 0; i < 5000 && !done; ++i) vt::os::SleepMs(1);
    const bool ended = done;
    EXPECT_TRUE(ended) << "a wait of 1000 ms behind a stopped spin-lock holder did not end in 5 s";
    EXPECT_EQ(helperHolder, s->Block->SpinLock) << "the wait took the stopped holder's spin lock";
    WriteTextFile(resume, "go");
    own.join();
    EXPECT_EQ(vt::kMSectTimedOut, result);
    ASSERT_TRUE(WaitForFile(held));
    WriteTextFile(release, "go");
    EXPECT_EQ(0, helper.Wait());
    EXPECT_EQ(1, s->Block->Count);
    EXPECT_EQ(0, s->Block->SpinLock);
    for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());
}

// A waiter that has announced itself and let go of the spin lock, but not
// yet gone to sleep, while a release comes: the release counts it out and
// signals, and the signal waits for it, so it takes the count as soon as it
// goes on, not at the end of its 30 s wait.
TEST_F(MSectTest, ReleaseBetweenAWaitersAnnouncementAndItsSleepWakesIt) {
    vt::MSect *s = Create(0, 1);
    ASSERT_NE(nullptr, s);
    const std::string base = std::string(kName) + ".wake.";
    const std::string paused = base + "paused", resume = base + "resume", held = base + "held",
                      release = base + "release";
    for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());
    Child helper("msect_stop_inside", {"wait_announced_before_sleep", "wait", paused, resume, held, release});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(WaitForFile(paused));
    EXPECT_EQ(1, s->Block->Waiters) << "the stopped waiter has not announced itself";
    EXPECT_EQ(0, s->Block->SpinLock) << "the stopped waiter still holds the spin lock";

    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    EXPECT_EQ(0, s->Block->Waiters) << "the release did not count the waiter out";
    WriteTextFile(resume, "go");
    EXPECT_TRUE(WaitForFile(held, 10000)) << "the release's wake-up was lost: the waiter slept on";
    WriteTextFile(release, "go");
    EXPECT_EQ(0, helper.Wait());
    EXPECT_EQ(1, s->Block->Count);
    EXPECT_EQ(0, s->Block->Waiters);
    EXPECT_EQ(0, s->Block->SpinLock);
    for (const std::string &f : {paused, resume, held, release}) std::remove(f.c_str());
}

// Child: takes a token for ProcID args[0], says so in args[1] and lives
// until args[2] appears.
VTT_HELPER(msect_live_token) {
    if (!vt::os::ProcessTokenCreate(static_cast<uint32_t>(std::stoul(args.at(0))))) return 10;
    if (!WriteTextFile(args.at(1), std::to_string(vt::os::HolderIdentity()))) return 11;
    return WaitForFile(args.at(2)) ? 0 : 12;
}

// Child: with ProcID args[0], waits args[1] ms for the semaphore (a count
// of 1 when it makes it); args[2] "exiting" first stages a Windows exit.
// Exit 0 when it got the semaphore, 1 when the time ran out.
VTT_HELPER(msect_wait_once) {
    if (!vt::os::ProcessTokenCreate(static_cast<uint32_t>(std::stoul(args.at(0))))) return 10;
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 11;
    if (args.at(2) == "exiting") PretendOtherThreadsEnded();
    const uint32_t r = vt::MSectWait(s, static_cast<uint32_t>(std::stoul(args.at(1))));
    if (r == 0) vt::MSectRelease(s, 1, nullptr);
    vt::MSectClose(s);
    return r == 0 ? 0 : r == vt::kMSectTimedOut ? 1 : 12;
}

// This program copied to a folder of its own: another installation, which
// counts its ProcIDs on its own.
struct ProgramCopy {
    ProgramCopy() {
        std::filesystem::create_directories(dir);
        path = std::filesystem::absolute(dir + support::kSep + std::filesystem::path(exe).filename().string()).string();
        std::filesystem::copy_file(exe, path, std::filesystem::copy_options::overwrite_existing);
    }
    ~ProgramCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string exe = support::ExecutablePath();
    const std::string dir = std::string(kName) + ".copy";
    std::string path;
};

// Two installations whose processes have the same ProcID (each counts its
// own): where they share the semaphores' objects (Windows, every copy of
// the DLL), the spin lock must still tell them apart. A holder stopped
// inside it keeps it from the other copy's process of its number, even one
// that is exiting; a holder killed there is taken over although the other
// copy's process of its number lives.
TEST_F(MSectTest, CopiesWithOneProcIDAreTwoHoldersToTheSpinLock) {
    const bool shared = support::IsWindowsBuild();
    ProgramCopy copy;
    const std::string id = std::to_string(kHelperProcID);
    const std::string base = std::string(kName) + ".copies.";
    const std::string paused = base + "paused", resume = base + "resume", held = base + "held",
                      release = base + "release", alive = base + "alive", done = base + "done";
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "the holder killed inside the spin lock" : "the holder stopped inside the spin lock");
        DiscardSemaphoreObjects(kName);
        vt::MSect *s = vt::MSectCreate(1, 1, kName);
        ASSERT_NE(nullptr, s);
        for (const std::string &f : {paused, resume, held, release, alive, done}) std::remove(f.c_str());
        std::optional<Child> holder;
        holder.emplace("msect_stop_inside", std::vector<std::string>{"wait_after_count_read", "wait", paused, resume, held, release});
        ASSERT_TRUE(WaitForFile(paused));
        if (!kill) {
            support::Process other = support::Spawn(copy.path, {"--vtt-helper", "msect_wait_once", id, "1000", "exiting"});
            ASSERT_TRUE(other.Started());
            EXPECT_EQ(shared ? 1 : 0, support::WaitExit(other, kChildTimeoutMs))
                << (shared ? "the other copy's exiting process of the holder's ProcID got into the spin lock"
                           : "the other installation's own semaphore was not free");
            WriteTextFile(resume, "go");
            EXPECT_TRUE(WaitForFile(held));
            WriteTextFile(release, "go");
            EXPECT_EQ(0, holder->Wait());
        } else {
            support::Process other = support::Spawn(copy.path, {"--vtt-helper", "msect_live_token", id, alive, done});
            ASSERT_TRUE(other.Started());
            ASSERT_TRUE(WaitForFile(alive));
            EXPECT_EQ(-1, holder->Wait(0));
            Child waiter("msect_wait_once", {std::to_string(kWaiterProcID), "5000", "running"});
            EXPECT_EQ(0, waiter.Wait(30000))
                << "a holder killed inside the spin lock was not taken over while the other copy's process of its ProcID lives"
                   " (-1: the waiter hung)";
            WriteTextFile(done, "go");
            EXPECT_EQ(0, support::WaitExit(other, kChildTimeoutMs));
        }
        holder.reset();
        EXPECT_EQ(1, s->Block->Count);
        EXPECT_EQ(0, s->Block->SpinLock);
        vt::MSectClose(s);
    }
    for (const std::string &f : {paused, resume, held, release, alive, done}) std::remove(f.c_str());
}

// Child: with a token, makes the semaphore (count 1), stopping at pause
// point args[0] on the way until args[2] appears (args[1] says it has
// stopped); then says args[3] and, once args[4] appears, tries a short
// wait. Exit 0 when the wait found the count taken (by the parent), 1 when
// it got it too.
VTT_HELPER(msect_create_stopped) {
    if (!vt::os::ProcessTokenCreate(kHelperProcID)) return 10;
    g_pause = {args.at(0), args.at(1), args.at(2)};
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 11;
    if (!WriteTextFile(args.at(3), "made") || !WaitForFile(args.at(4))) return 12;
    const uint32_t r = vt::MSectWait(s, 200);
    if (r == 0) vt::MSectRelease(s, 1, nullptr);
    vt::MSectClose(s);
    return r == 0 ? 1 : 0;
}

// The block is filled once, by whoever first finds it unfilled under its
// spin lock, never by time: a process that made the block and is stopped
// before it takes the spin lock finds it filled when it goes on, and one
// stopped inside the fill keeps the others waiting for it.
TEST_F(MSectTest, BlockIsFilledOnceWhereverItsMakerStops) {
    const std::string base = std::string(kName) + ".fill.";
    const std::string paused = base + "paused", resume = base + "resume", made = base + "made",
                      tryNow = base + "try";
    struct Case {
        const char *where;
        bool fillsBeside; // this process's create returns while the maker is stopped
    } cases[] = {{"create_before_fill_lock", true}, {"create_inside_fill_lock", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        DiscardSemaphoreObjects(kName);
        for (const std::string &f : {paused, resume, made, tryNow}) std::remove(f.c_str());
        Child maker("msect_create_stopped", {c.where, paused, resume, made, tryNow});
        ASSERT_TRUE(WaitForFile(paused));
        std::atomic<vt::MSect *> mine{nullptr};
        std::atomic<bool> done{false};
        std::thread own([&] {
            mine = vt::MSectCreate(1, 1, kName);
            done = true;
        });
        // 2.5 s by the clock, not by a count of sleeps: on a loaded machine
        // (Wine's sleeps are coarse) 2500 of them outlast the create's own
        // 10 s bound, which then gives up, as it should, and looks like a
        // create that went past.
        for (const uint64_t until = vt::os::MonotonicMs() + 2500; !done && vt::os::MonotonicMs() < until;)
            vt::os::SleepMs(1);
        EXPECT_EQ(c.fillsBeside, done.load())
            << (c.fillsBeside ? "the create waited for a maker that had not begun the fill"
                              : "the create went past a live maker stopped inside the fill");
        // Where this process filled the block, it takes the count before the
        // maker goes on: a maker that filled the block again would give it
        // back.
        const bool takeFirst = done;
        if (takeFirst) {
            ASSERT_NE(nullptr, mine.load());
            EXPECT_EQ(0u, vt::MSectWait(mine, 1000));
        }
        WriteTextFile(resume, "go");
        own.join();
        vt::MSect *s = mine;
        ASSERT_NE(nullptr, s);
        ASSERT_TRUE(WaitForFile(made));
        if (!takeFirst) {
            EXPECT_EQ(0u, vt::MSectWait(s, 1000));
        }
        WriteTextFile(tryNow, "go");
        EXPECT_EQ(0, maker.Wait()) << "1: the maker filled the block again and took the count beside this process";
        EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
        EXPECT_EQ(1, s->Block->Count);
        vt::MSectClose(s);
    }
    for (const std::string &f : {paused, resume, made, tryNow}) std::remove(f.c_str());
}

// Child: takes the semaphore as a lock, says so in args[0] and holds it
// until args[1] appears (or it is killed).
VTT_HELPER(msect_lock_and_hold) {
    if (!vt::os::ProcessTokenCreate(kHelperProcID)) return 10;
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 11;
    if (!vt::MSectLock(s, 1000)) return 12;
    if (!WriteTextFile(args.at(0), "held") || !WaitForFile(args.at(1))) return 13;
    vt::MSectUnlock(s);
    vt::MSectClose(s);
    return 0;
}

// A count taken as a lock passes at once to a waiter when its holder has
// ended, and never while the holder lives: the wait then ends at its time,
// leaving the count to the holder.
TEST_F(MSectTest, LockOfAnEndedHolderPassesAtOnceAndALiveOneIsWaitedForInBounds) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    const std::string held = std::string(kName) + ".lock.held", let = std::string(kName) + ".lock.let";
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "holder killed" : "holder alive");
        for (const std::string &f : {held, let}) std::remove(f.c_str());
        Child holder("msect_lock_and_hold", {held, let});
        ASSERT_TRUE(WaitForFile(held));
        const int32_t holderID = *s->CountHolder;
        EXPECT_NE(0, holderID);
        if (kill) {
            EXPECT_EQ(-1, holder.Wait(0));
        }
        const uint64_t t0 = vt::os::MonotonicMs();
        const bool got = vt::MSectLock(s, 1000);
        const uint64_t took = vt::os::MonotonicMs() - t0;
        EXPECT_EQ(kill, got);
        if (kill) {
            EXPECT_LT(took, 900u) << "the count of an ended holder was not taken over at once";
            EXPECT_EQ(s->Holder, *s->CountHolder);
            vt::MSectUnlock(s);
        } else {
            EXPECT_EQ(0, s->Block->Count);
            EXPECT_EQ(holderID, *s->CountHolder) << "a live holder lost its count";
            EXPECT_EQ(0, s->Block->Waiters) << "the wait that gave up still counts as a waiter";
            WriteTextFile(let, "go");
            EXPECT_EQ(0, holder.Wait());
        }
        EXPECT_EQ(1, s->Block->Count);
    }
    for (const std::string &f : {held, let}) std::remove(f.c_str());
}

// Child: takes the semaphore as a lock and gives it back, stopping once at
// pause point args[0] on the way (args[1] says so) until it is killed.
VTT_HELPER(msect_lock_stopped) {
    if (!vt::os::ProcessTokenCreate(kHelperProcID)) return 10;
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 11;
    g_pause = {args.at(0), args.at(1), args.at(1) + ".never"};
    if (!vt::MSectLock(s, 1000)) return 12;
    vt::MSectUnlock(s);
    return 13;
}

// A lock holder killed between the two words a take or a give-back writes
// (the count and its holder) leaves a lock the next waiter gets at once:
// either the count is still there, or its holder is known to have ended.
TEST_F(MSectTest, LockHolderKilledBetweenCountAndHolderLeavesTheLockToTheNext) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    const std::string paused = std::string(kName) + ".between.paused";
    for (const char *where : {"wait_between_holder_and_count", "unlock_between_count_and_holder"}) {
        SCOPED_TRACE(where);
        std::remove(paused.c_str());
        Child holder("msect_lock_stopped", {where, paused});
        ASSERT_TRUE(WaitForFile(paused));
        EXPECT_EQ(-1, holder.Wait(0));
        const uint64_t t0 = vt::os::MonotonicMs();
        EXPECT_TRUE(vt::MSectLock(s, 3000)) << "the lock of a holder killed between its two writes was not had";
        EXPECT_LT(vt::os::MonotonicMs() - t0, 2000u) << "the lock was not had at once";
        EXPECT_EQ(0, s->Block->Count);
        vt::MSectUnlock(s);
        EXPECT_EQ(1, s->Block->Count);
        EXPECT_EQ(0, s->Block->SpinLock);
    }
    std::remove(paused.c_str());
}

// Child: runs one of the cases where the semaphore names this very process
// but none of its threads holds what it names; exit 0 when the process took
// it over at once.
VTT_HELPER(msect_own_leftover) {
    if (!vt::os::ProcessTokenCreate(kHelperProcID)) return 10;
    vt::MSect *s = vt::MSectCreate(1, 1, kName);
    if (!s) return 11;
    if (args.at(0) == "spin lock") {
        // As left by a process of this identity that ended inside it.
        s->Block->SpinLock = s->Holder;
        if (vt::MSectWait(s, 2000) != 0) return 1;
        vt::MSectRelease(s, 1, nullptr);
    } else {
        // A thread that ended holding the lock.
        std::thread([s] { vt::MSectLock(s, 1000); }).join();
        if (s->Block->Count != 0) return 12;
        if (!vt::MSectLock(s, 2000)) return 1;
        vt::MSectUnlock(s);
    }
    const bool whole = s->Block->Count == 1 && s->Block->SpinLock == 0;
    vt::MSectClose(s);
    return whole ? 0 : 13;
}

TEST_F(MSectTest, WhatNoThreadOfThisProcessHoldsIsTakenOverByIt) {
    for (const char *what : {"spin lock", "count"}) {
        SCOPED_TRACE(what);
        DiscardSemaphoreObjects(kName);
        Child c("msect_own_leftover", {what});
        EXPECT_EQ(0, c.Wait(30000)) << "the process waited on itself (-1: hung)";
    }
}

// Child: exit 0 when ProcID args[0] is alive at this program's
// installation, 1 when not; +2 when holder identity args[1] is alive.
VTT_HELPER(msect_ask_alive) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(args.at(0)));
    const uint32_t identity = static_cast<uint32_t>(std::stoul(args.at(1)));
    return (vt::os::ProcessAlive(id) ? 0 : 1) + (vt::os::HolderAlive(identity) ? 2 : 0);
}

// Liveness tokens belong to one installation (the file that holds the
// code: a copy of this program elsewhere is another), as ProcIDs are
// counted per installation; a holder identity answers for its process
// wherever it is asked.
TEST_F(MSectTest, LivenessTokenAnswersForItsOwnInstallationOnly) {
    const std::string id = std::to_string(kTestProcID);
    const std::string identity = std::to_string(vt::os::HolderIdentity());
    EXPECT_EQ(0 + 2, RunHelper("msect_ask_alive", {id, identity})) << "same program: alive";
    EXPECT_EQ(1 + 0, RunHelper("msect_ask_alive", {std::to_string(kNeverLived), std::to_string(kNeverLived)}));

    ProgramCopy copy;
    support::Process p = support::Spawn(copy.path, {"--vtt-helper", "msect_ask_alive", id, identity});
    ASSERT_TRUE(p.Started());
    // POSIX installations share no semaphores, and the identity is the ProcID.
    EXPECT_EQ(support::IsWindowsBuild() ? 1 + 2 : 1 + 0, support::WaitExit(p, kChildTimeoutMs))
        << "another installation's process of the same ProcID answered for this one, or the identity did not";
}

} // namespace
} // namespace vtt
