// The cross-process semaphore, tested through a build of it with pause
// points (no loader hooks): creation rules, release and wait results, a hold
// across processes, recovery from a creator or holder that died, and a
// holder stopped inside the spin lock that keeps it.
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

TEST_F(MSectTest, BlockThatNeverBecomesReadyIsTakenOver) {
    // A creator that died before publishing: the block exists, Ready is 0.
    vt::os::SharedBlock stale;
    bool existed = true;
    ASSERT_TRUE(vt::os::SharedBlockOpen((std::string(vt::kMSectBlockPrefix) + kName).c_str(),
                                        sizeof(vt::MSectBlock), stale, existed));
    ASSERT_FALSE(existed);
    static_cast<vt::MSectBlock *>(stale.view)->Count = 5;

    vt::MSect *s = nullptr; // waits kReadyTakeoverMs, then fills the block
    RunBounded(kTakeOverLimitMs, "MSectCreate: a block whose creator died before it was ready was not taken over",
               [&] { s = Create(1, 1); });
    ASSERT_NE(nullptr, s);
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
    EXPECT_EQ(static_cast<int32_t>(kTestProcID), s->Holder);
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
    const uint64_t stoppedMs = vt::kReadyTakeoverMs + 500; // past any take-over by time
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
        EXPECT_EQ(static_cast<int32_t>(kHelperProcID), s->Block->SpinLock);

        std::atomic<bool> done{false};
        uint32_t result = 99;
        std::thread own([&] {
            if (std::strcmp(c.ownCall, "wait") == 0) {
                result = vt::MSectWait(s, vt::kLibraryWaitMs);
                if (result == 0) vt::MSectRelease(s, 1, nullptr);
            } else {
                result = static_cast<uint32_t>(vt::MSectRelease(s, 1, nullptr));
            }
            done = true;
        });
        vt::os::SleepMs(static_cast<uint32_t>(stoppedMs));
        EXPECT_FALSE(done) << "this process got past a live holder stopped inside the spin lock";
        EXPECT_EQ(static_cast<int32_t>(kHelperProcID), s->Block->SpinLock) << "the stopped holder lost the spin lock";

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

// Child: exit 0 when ProcID args[0] is alive at this program's
// installation, 1 when not; +2 when alive at some installation that shares
// the semaphores' objects.
VTT_HELPER(msect_ask_alive) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(args.at(0)));
    return (vt::os::ProcessAlive(id) ? 0 : 1) + (vt::os::ProcessAliveInAnyCopy(id) ? 2 : 0);
}

// Liveness tokens belong to one installation (the file that holds the
// code: a copy of this program elsewhere is another), as ProcIDs are
// counted per installation; on Windows, where all copies share the
// semaphores' objects, a spin lock's holder is known alive in every copy.
TEST_F(MSectTest, LivenessTokenAnswersForItsOwnInstallationOnly) {
    const std::string id = std::to_string(kTestProcID);
    EXPECT_EQ(0 + 2, RunHelper("msect_ask_alive", {id})) << "same program: alive";
    EXPECT_EQ(1 + 0, RunHelper("msect_ask_alive", {std::to_string(kNeverLived)}));

    const std::string exe = support::ExecutablePath();
    const std::string dir = std::string(kName) + ".copy";
    std::filesystem::create_directories(dir);
    const std::string copy = std::filesystem::absolute(dir + support::kSep + std::filesystem::path(exe).filename().string()).string();
    std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing);
    support::Process p = support::Spawn(copy, {"--vtt-helper", "msect_ask_alive", id});
    ASSERT_TRUE(p.Started());
    const bool windows = std::string(support::kLibExt) == ".dll";
    EXPECT_EQ(windows ? 1 + 2 : 1 + 0, support::WaitExit(p, kChildTimeoutMs))
        << "another installation's process of the same ProcID answered for this one";
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vtt
