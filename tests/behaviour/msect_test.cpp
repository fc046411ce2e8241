// The cross-process semaphore, tested through the library core (no loader
// hooks): creation rules, release and wait results, a hold across processes,
// and recovery from a creator or holder that died.
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "core_names.h"
#include "helper_process.h"
#include "msect/msect.h"
#include "platform/os.h"

namespace vtt {
namespace {

// Semaphores under test get a name of their own, removed before and after.
constexpr const char kName[] = "VTT_msect_test";

class MSectTest : public ::testing::Test {
protected:
    void SetUp() override { DiscardSemaphoreObjects(kName); }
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
        vt::os::SetLastError(0);
        vt::MSect *s = Create(c.initial, c.maximum, c.name);
        EXPECT_EQ(c.accepted, s != nullptr);
        if (!c.accepted) {
            EXPECT_EQ(87u, vt::os::GetLastError());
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
        vt::os::SetLastError(0);
        EXPECT_EQ(0, vt::MSectRelease(s, n, &prev));
        EXPECT_EQ(87u, vt::os::GetLastError());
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
    ASSERT_TRUE(vt::os::SharedBlockOpen((std::string("ZPA_MSECT_MMF_") + kName).c_str(),
                                        sizeof(vt::MSectBlock), stale, existed));
    ASSERT_FALSE(existed);
    static_cast<vt::MSectBlock *>(stale.view)->Count = 5;

    vt::MSect *s = Create(1, 1); // waits kSpinTakeoverMs, then fills the block
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, s->Block->Ready);
    EXPECT_EQ(1, s->Block->Count);
    EXPECT_EQ(1, s->Block->MaxCount);
    EXPECT_EQ(0u, vt::MSectWait(s, 100));
    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    vt::os::SharedBlockClose(stale);
}

TEST_F(MSectTest, SpinLockLeftHeldByADeadHolderIsTakenOver) {
    vt::MSect *s = Create(1, 1);
    ASSERT_NE(nullptr, s);
    s->Block->SpinLock = 1; // as a holder that died inside it leaves it
    EXPECT_EQ(0u, vt::MSectWait(s, 100));
    EXPECT_EQ(0, s->Block->SpinLock);
    EXPECT_EQ(0, s->Block->Count);
    s->Block->SpinLock = 1;
    EXPECT_EQ(1, vt::MSectRelease(s, 1, nullptr));
    EXPECT_EQ(0, s->Block->SpinLock);
    EXPECT_EQ(1, s->Block->Count);
}

} // namespace
} // namespace vtt
