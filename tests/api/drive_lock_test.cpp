// DDLockDrive and DDUnlockDrive: the lock's bookkeeping, what the plug-in is
// told, how a lock outlives DDFini and DDSysFini, and the lock across real
// processes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api_test.h"
#include "helper_process.h"
#include "shared_count_guard.h"
#include "shared_view.h"
#include "support/files.h"

namespace vtt {
namespace {

constexpr uint32_t kDrive = 3;

// One plug-in serving drives 3 and 4, started; the lock entries read
// straight from the shared section.
class DriveLock : public LibraryTest {
protected:
    void Start(const char *variant = "full") {
        p = TestPlugin(dirs.AddCurrent(variant, "SDp"));
        ASSERT_TRUE(p.Loaded());
        p.ServeDrives({kDrive, 4});
        ASSERT_DD(DD_OK, DDSysInit());
        ASSERT_TRUE(shared.Found());
    }
    void TearDown() override {
        if (p.Loaded()) {
            p->result[tp::kDDLockDrive] = 0;
            p->result[tp::kDDUnlockDrive] = 0;
        }
        LibraryTest::TearDown();
    }
    bool Locked(uint32_t drive = kDrive) const { return shared.LockState(drive) == 1; }
    bool HeldBy(uint32_t handle, uint32_t drive = kDrive) const {
        return Locked(drive) && shared.LockHandle(drive) == handle;
    }

    TestPlugin p;
    SharedView shared;
};

TEST_F(DriveLock, SecondLockFromTheSameHandleIsRefusedButReachesThePlugin) {
    Start();
    p->initHandle = 0xF00DBEEFu;
    const uint32_t h = Open(kDrive);
    EXPECT_DD(DD_OK, LockDrive(h));
    EXPECT_TRUE(HeldBy(h));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(h));
    EXPECT_EQ(2u, p.Calls(tp::kDDLockDrive));
    EXPECT_EQ(0xF00DBEEFu, p.LastArg(tp::kDDLockDrive, 0));
    EXPECT_DD(DD_OK, Probe(h)) << "the holder's card operations pass";

    EXPECT_DD(DD_OK, UnlockDrive(h));
    EXPECT_FALSE(Locked());
    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(h)) << "unlock of a free drive";
    EXPECT_EQ(2u, p.Calls(tp::kDDUnlockDrive)) << "a refused unlock is told too";
    EXPECT_EQ(0xF00DBEEFu, p.LastArg(tp::kDDUnlockDrive, 0));
}

TEST_F(DriveLock, OtherHandlesAreLockedOutOfTheDriveOnly) {
    Start();
    const uint32_t h1 = Open(kDrive), h2 = Open(kDrive), h4 = Open(4);
    EXPECT_DD(DD_OK, LockDrive(h1));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(h2));
    EXPECT_TRUE(HeldBy(h1)) << "a refused lock leaves the entry alone";
    EXPECT_EQ(2u, p.Calls(tp::kDDLockDrive));

    const uint32_t reads = p.Calls(tp::kDDSecureRead);
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h2));
    EXPECT_EQ(reads, p.Calls(tp::kDDSecureRead));
    EXPECT_DD(DD_OK, Probe(h1));
    EXPECT_DD(DD_OK, Probe(h4)) << "another drive is not locked";
    EXPECT_DD(DD_OK, DDChkSDCard(kDrive, 0)) << "the card check ignores the lock";
    // Opening and closing ignore it too.
    uint32_t h3 = 0;
    EXPECT_DD(DD_OK, DDInit(&h3, kDrive));
    EXPECT_DD(DD_OK, DDFini(h3));
    EXPECT_TRUE(HeldBy(h1));

    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(h2));
    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(h4));
    EXPECT_TRUE(HeldBy(h1));
    EXPECT_DD(DD_OK, UnlockDrive(h1));
    EXPECT_DD(DD_OK, Probe(h2));
    EXPECT_DD(DD_OK, LockDrive(h2));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h1));
    EXPECT_DD(DD_OK, UnlockDrive(h2));
}

TEST_F(DriveLock, PluginWithoutLockEntriesLocksAndUnlocks) {
    Start("noopt");
    const uint32_t h1 = Open(kDrive), h2 = Open(kDrive);
    EXPECT_DD(DD_OK, LockDrive(h1));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(h2));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h2));
    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(h2));
    EXPECT_DD(DD_OK, UnlockDrive(h1));
    EXPECT_FALSE(Locked());
}

// The plug-in's failure outranks the library's result, but the entry stays
// as the bookkeeping left it.
TEST_F(DriveLock, PluginFailureOutranksTheResultButTheEntryStands) {
    Start();
    const uint32_t h1 = Open(kDrive), h2 = Open(kDrive);
    p->result[tp::kDDLockDrive] = 0x4242u;
    EXPECT_DD(DD_ERR_DRIVER_LOCK, LockDrive(h1));
    EXPECT_TRUE(HeldBy(h1)) << "the drive is locked nonetheless";
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h2));
    EXPECT_DD(DD_ERR_DRIVER_LOCK, LockDrive(h2)) << "refused, and the plug-in failed";
    p->result[tp::kDDLockDrive] = 0;
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(h1));

    p->result[tp::kDDUnlockDrive] = 0x4343u;
    EXPECT_DD(DD_ERR_DRIVER_LOCK, UnlockDrive(h2));
    EXPECT_TRUE(HeldBy(h1));
    EXPECT_DD(DD_ERR_DRIVER_LOCK, UnlockDrive(h1));
    EXPECT_FALSE(Locked()) << "the drive is free nonetheless";
    EXPECT_DD(DD_OK, Probe(h2));
}

TEST_F(DriveLock, BadHandlesTakeNoLock) {
    Start();
    const uint32_t h = Open(kDrive);
    EXPECT_DD(DD_OK, DDFini(h));
    for (uint32_t bad : {0u, h, 2u, 99u, 100u, 0xFFFFFFFFu}) {
        EXPECT_DD(DD_ERR_BAD_HANDLE, LockDrive(bad)) << bad;
        EXPECT_DD(DD_ERR_BAD_HANDLE, UnlockDrive(bad)) << bad;
    }
    for (uint32_t d = 0; d <= 26; ++d) EXPECT_EQ(0u, shared.LockState(d)) << "drive " << d;
    EXPECT_EQ(0u, p.Calls(tp::kDDLockDrive) + p.Calls(tp::kDDUnlockDrive));
}

// A handle whose drive lost its map entry still records the lock, then
// reports the missing driver without telling any plug-in.
TEST_F(DriveLock, HandleWithoutDriverLocksAndReportsBadHandle) {
    Start();
    const uint32_t h = Open(kDrive);
    p.ServeDrives({4});
    EXPECT_EQ(DriveBits({4}), SurveyMask());
    EXPECT_DD(DD_ERR_BAD_HANDLE, LockDrive(h));
    EXPECT_TRUE(HeldBy(h));
    EXPECT_DD(DD_ERR_BAD_HANDLE, UnlockDrive(h));
    EXPECT_FALSE(Locked());
    EXPECT_EQ(0u, p.Calls(tp::kDDLockDrive) + p.Calls(tp::kDDUnlockDrive));
    p.ServeDrives({kDrive, 4});
    EXPECT_EQ(DriveBits({kDrive, 4}), SurveyMask());
    EXPECT_DD(DD_OK, DDFini(h));
}

// The lock belongs to (process, handle number): DDFini keeps it, and a later
// handle that gets the same row on the same drive owns it.
TEST_F(DriveLock, LockOutlivesItsHandleAndPassesToTheRowsNextHandle) {
    Start();
    const uint32_t h1 = Open(kDrive), h2 = Open(kDrive);
    ASSERT_EQ(1u, h1);
    EXPECT_DD(DD_OK, LockDrive(h1));
    EXPECT_DD(DD_OK, DDFini(h1));
    EXPECT_TRUE(HeldBy(1));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h2));

    // Row 1 on another drive owns nothing on drive 3.
    EXPECT_EQ(1u, Open(4));
    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(1));
    EXPECT_DD(DD_OK, DDFini(1));

    EXPECT_EQ(1u, Open(kDrive));
    EXPECT_DD(DD_OK, Probe(1)) << "the new handle 1 holds the lock";
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(h2));
    EXPECT_DD(DD_OK, UnlockDrive(1));
    EXPECT_DD(DD_OK, Probe(h2));
}

// ---- Across processes -------------------------------------------------------

std::string FileIn(const std::string &dir, const std::string &name) {
    return dir + support::kSep + name;
}

// Child: starts the library with the plug-in at args[0] serving drive 3,
// opens handle 1 and locks the drive (110: the lock kept the semaphore). Mode args[1]: "hold" keeps the
// handle; "stopped" closes it and stops the library, keeping the lock. Then
// it writes args[2] and waits for args[3] before it exits normally, still
// holding the lock.
VTT_HELPER(lock_and_wait) {
    if (args.size() != 4) return 100;
    TestPlugin p(args[0]);
    if (!p.Loaded()) return 101;
    p.ServeDrives({kDrive});
    if (DDSysInit() != DD_OK) return 102;
    uint32_t h = 0;
    if (DDInit(&h, kDrive) != DD_OK || h != 1) return 103;
    if (DDLockDrive(h) != DD_OK) return 104;
    if (!SharedView::TableSemaphore().Free()) return 110;
    if (args[1] == "stopped") {
        if (DDFini(h) != DD_OK) return 105;
        if (DDSysFini() != DD_OK) return 106;
        if (SharedView().LockState(kDrive) != 1) return 107;
    }
    if (!WriteTextFile(args[2], "locked")) return 108;
    if (!WaitForFile(args[3])) return 109;
    return 0;
}

class DriveLockAcrossProcesses : public DriveLock {
protected:
    // The parent's handle 1 on the drive that a child then locks.
    void StartWithChild(const char *mode) {
        Start();
        ASSERT_EQ(1u, Open(kDrive));
        child = std::make_unique<Child>(
            "lock_and_wait", std::vector<std::string>{p.Path(), mode, Ready(), Release()});
        ASSERT_TRUE(child->Started());
        if (!WaitForFile(Ready(), 20000)) FAIL() << "the child did not lock: exit " << ChildExit();
    }
    void TearDown() override {
        WriteTextFile(Release(), "go");
        if (child) child->Wait();
        DriveLock::TearDown();
    }
    std::string Ready() const { return FileIn(dirs.Scratch(), "ready"); }
    std::string Release() const { return FileIn(dirs.Scratch(), "release"); }
    int ChildExit() {
        EXPECT_TRUE(WriteTextFile(Release(), "go"));
        const int code = child->Wait();
        child.reset();
        return code;
    }

    std::unique_ptr<Child> child;
};

TEST_F(DriveLockAcrossProcesses, LockRefusesTheSameHandleNumberInAnotherProcess) {
    StartWithChild("hold");
    EXPECT_TRUE(HeldBy(1));
    EXPECT_NE(0u, shared.LockProcID(kDrive));

    const uint32_t reads = p.Calls(tp::kDDSecureRead);
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(1));
    EXPECT_EQ(reads, p.Calls(tp::kDDSecureRead));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(1));
    EXPECT_DD(DD_ERR_NOT_LOCKED, UnlockDrive(1));
    EXPECT_TRUE(HeldBy(1));

    p->result[tp::kDDChkSDCard] = 0;
    const uint32_t checks = p.Calls(tp::kDDChkSDCard);
    EXPECT_DD(DD_OK, DDChkSDCard(kDrive, 0)) << "the card check ignores the lock";
    EXPECT_EQ(checks + 1, p.Calls(tp::kDDChkSDCard));

    // A process that ends normally frees its locks on the way out (its
    // start stays counted).
    EXPECT_EQ(0, ChildExit());
    CountEndedStarts(1);
    EXPECT_FALSE(Locked());
    EXPECT_EQ(0u, shared.LockProcID(kDrive));
    EXPECT_DD(DD_OK, Probe(1));
    EXPECT_DD(DD_OK, LockDrive(1));
    EXPECT_DD(DD_OK, UnlockDrive(1));
}

TEST_F(DriveLockAcrossProcesses, StoppedProcessKeepsItsLockUntilItEnds) {
    StartWithChild("stopped");
    EXPECT_TRUE(HeldBy(1));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, Probe(1));
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, LockDrive(1));
    EXPECT_EQ(0, ChildExit());
    EXPECT_FALSE(Locked());
    EXPECT_DD(DD_OK, Probe(1));
}

// Child racing for the lock: once its handle is open it writes "<name>.ready";
// then for each round r it waits for "go<r>", tries to lock and writes the
// result to "<name>.<r>", waits for "end<r>", unlocks if it won and writes
// the unlock's result to "<name>.<r>.done". Args: plug-in, folder, name,
// rounds.
VTT_HELPER(race_lock) {
    if (args.size() != 4) return 100;
    TestPlugin p(args[0]);
    if (!p.Loaded()) return 101;
    p.ServeDrives({kDrive});
    const std::string &dir = args[1], &name = args[2];
    const int rounds = std::stoi(args[3]);
    if (DDSysInit() != DD_OK) return 102;
    uint32_t h = 0;
    if (DDInit(&h, kDrive) != DD_OK) return 103;
    if (!WriteTextFile(FileIn(dir, name + ".ready"), "")) return 104;
    for (int r = 0; r < rounds; ++r) {
        const std::string round = std::to_string(r), go = FileIn(dir, "go" + round);
        // Spin rather than poll, so that both racers start together.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
        std::error_code ec;
        while (!std::filesystem::exists(go, ec))
            if (std::chrono::steady_clock::now() > deadline) return 110;
        const DDStatus locked = DDLockDrive(h);
        if (!WriteTextFile(FileIn(dir, name + "." + round), std::to_string(locked))) return 105;
        if (!WaitForFile(FileIn(dir, "end" + round))) return 106;
        const DDStatus unlocked = locked == DD_OK ? DDUnlockDrive(h) : DD_OK;
        if (!WriteTextFile(FileIn(dir, name + "." + round + ".done"), std::to_string(unlocked)))
            return 107;
    }
    if (DDFini(h) != DD_OK) return 108;
    return DDSysFini() == DD_OK ? 0 : 109;
}

TEST_F(DriveLockAcrossProcesses, TwoProcessesRacingForTheLockHaveOneWinnerEachRound) {
    Start();
    constexpr int kRounds = 150;
    const std::string dir = dirs.Scratch();
    const std::string names[2] = {"a", "b"};
    std::unique_ptr<Child> racers[2];
    for (int i = 0; i < 2; ++i) {
        racers[i] = std::make_unique<Child>(
            "race_lock", std::vector<std::string>{p.Path(), dir, names[i], std::to_string(kRounds)});
        ASSERT_TRUE(racers[i]->Started());
    }
    for (const std::string &n : names)
        ASSERT_TRUE(WaitForFile(FileIn(dir, n + ".ready"), 20000)) << "racer " << n << " did not start";

    auto result = [&](const std::string &file) {
        EXPECT_TRUE(WaitForFile(file, 20000)) << file;
        // An unreadable result must not pass for DD_OK.
        const std::string text = ReadTextFile(file);
        EXPECT_FALSE(text.empty()) << file;
        return text.empty() ? ~DDStatus{0} : static_cast<DDStatus>(std::stoul(text));
    };
    int wins[2] = {0, 0}, bad = 0;
    for (int r = 0; r < kRounds && bad < 5; ++r) {
        const std::string round = std::to_string(r);
        ASSERT_TRUE(WriteTextFile(FileIn(dir, "go" + round), ""));
        const DDStatus s[2] = {result(FileIn(dir, "a." + round)), result(FileIn(dir, "b." + round))};
        const bool one = (s[0] == DD_OK) != (s[1] == DD_OK) &&
                         (s[0] == DD_ERR_ALREADY_LOCKED || s[1] == DD_ERR_ALREADY_LOCKED);
        if (one) ++wins[s[0] == DD_OK ? 0 : 1];
        else ++bad, ADD_FAILURE() << "round " << r << ": " << StatusName(s[0]) << " and " << StatusName(s[1]);
        EXPECT_TRUE(Locked()) << "round " << r;
        ASSERT_TRUE(WriteTextFile(FileIn(dir, "end" + round), ""));
        for (const std::string &n : names)
            EXPECT_DD(DD_OK, result(FileIn(dir, n + "." + round + ".done"))) << n << " unlock, round " << r;
        EXPECT_FALSE(Locked()) << "round " << r;
        // Both racers are done with the round: neither may have kept the
        // semaphore, which would only slow the next round.
        const SharedView::Semaphore sem = SharedView::TableSemaphore();
        EXPECT_TRUE(sem.Free()) << "round " << r << ": \"MS_ExHandleTbl\" left taken by a racer's lock or unlock: Count "
                                << sem.count << ", SpinLock " << sem.spinLock;
    }
    if (bad == 0) {
        for (auto &racer : racers) EXPECT_EQ(0, racer->Wait());
        EXPECT_EQ(kRounds, wins[0] + wins[1]);
    }
}

} // namespace
} // namespace vtt
