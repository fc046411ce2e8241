// DDInit, DDFini and DDChkSDCard: handle numbers, what reaches the plug-in,
// and how failures of either side show.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "api_test.h"

namespace vtt {
namespace {

// One plug-in in the current directory's SDA folder serving drives 3 and 4.
class Handles : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        p = TestPlugin(dirs.AddCurrent("full", "SDp"));
        ASSERT_TRUE(p.Loaded());
        p.ServeDrives({3, 4});
        // The plug-in is put in its folder before this call, as the library picks up its plug-ins
        // when it starts.
        ASSERT_DD(DD_OK, DDSysInit());
    }
    void TearDown() override {
        // A plug-in that still fails DDFini would keep its handles open, so the preset failure is
        // cleared before the base class cleans up.
        if (p.Loaded()) p->result[tp::kDDFini] = 0;
        LibraryTest::TearDown();
    }

    TestPlugin p;
};

// The 64-bit build passes pointer-wide arguments: use a value that needs it.
const uintptr_t kWideArg = sizeof(uintptr_t) > 4
                               ? static_cast<uintptr_t>(0xC0FFEE0012345678ull)
                               : static_cast<uintptr_t>(0x87654321u);

// The low 16 bits choose the drive, so 0x12340003 means drive 3 and 0xABCD0004 drive 4, while the
// plug-in sees the upper bits too.
TEST_F(Handles, TheWholeDriveParameterReachesThePlugin) {
    p->initHandle = 0xF00DBEEFu;
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, 0x12340003u));
    EXPECT_EQ(1u, h) << "the first handle of a process";
    EXPECT_EQ(0x12340003u, p.LastArg(tp::kDDInit, 1));
    EXPECT_EQ(0x12340003u, p->initCellOnEntry.load()) << "the cell holds the parameter";

    EXPECT_DD(DD_OK, Probe(h));
    // DDSecureRead takes three arguments before the handle, which puts the handle at index 3.
    EXPECT_EQ(0xF00DBEEFu, p.LastArg(tp::kDDSecureRead, 3)) << "the plug-in's own handle";
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_EQ(0xF00DBEEFu, p.LastArg(tp::kDDFini, 0));

    EXPECT_DD(DD_OK, DDChkSDCard(0xABCD0004u, kWideArg));
    EXPECT_EQ(0xABCD0004u, p.LastArg(tp::kDDChkSDCard, 0));
    EXPECT_EQ(kWideArg, p.LastArg(tp::kDDChkSDCard, 1));
}

// The cell holds the drive parameter when the plug-in is entered, so whatever is in it afterwards
// is kept as the plug-in's handle, even if that is still the parameter. The caller's own cell
// receives the library's row number instead.
TEST_F(Handles, ACellThePluginLeavesAloneBecomesItsHandle) {
    p->initLeaveCell = 1;
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, 0x00770003u));
    EXPECT_DD(DD_OK, Probe(h));
    EXPECT_EQ(0x00770003u, p.LastArg(tp::kDDSecureRead, 3));
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_EQ(0x00770003u, p.LastArg(tp::kDDFini, 0));
}

TEST_F(Handles, BadDriveNumbersLeaveTheCellAndThePluginAlone) {
    // Drives run from 1 to 26. 0x00010000 has a low half of 0 and 0xFFFF001B one of 27, so
    // valid-looking upper bits do not rescue a bad drive.
    for (uint32_t drive : {0u, 27u, 0xFFFFu, 0x00010000u, 0xFFFF001Bu}) {
        uint32_t h = 0x5555u;
        EXPECT_DD(DD_ERR_BAD_DRIVE, DDInit(&h, drive)) << std::hex << drive;
        EXPECT_EQ(0x5555u, h);
        EXPECT_DD(DD_ERR_BAD_DRIVE, DDChkSDCard(drive, 0)) << std::hex << drive;
    }
    EXPECT_EQ(0u, p.Calls(tp::kDDInit) + p.Calls(tp::kDDChkSDCard));
    EXPECT_EQ(0u, p.Calls(tp::kDDSysDrive)) << "no survey for a drive that cannot exist";
}

TEST_F(Handles, NullHandleCellIsRefusedRightAfterTheGuard) {
    EXPECT_DD(DD_ERR_NULL_PARAM, DDInit(nullptr, 3));
    EXPECT_DD(DD_ERR_NULL_PARAM, DDInit(nullptr, 0)) << "before the drive test";
    // Drive 9 is in range but unserved, so reaching the lookup would have started a survey; the
    // zero DDSysDrive count below rules that out.
    EXPECT_DD(DD_ERR_NULL_PARAM, DDInit(nullptr, 9)) << "before the driver lookup";
    EXPECT_EQ(0u, p.Calls(tp::kDDInit));
    EXPECT_EQ(0u, p.Calls(tp::kDDSysDrive)) << "no survey";
    EXPECT_EQ(1u, Open(3)) << "no row was taken";
    EXPECT_DD(DD_OK, DDFini(1));

    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_DD(DD_ERR_NOT_INIT, DDInit(nullptr, 3)) << "the guard comes first";
}

TEST_F(Handles, LowestFreeRowIsReused) {
    EXPECT_EQ(1u, Open(3));
    EXPECT_EQ(2u, Open(4));
    EXPECT_EQ(3u, Open(3));
    EXPECT_DD(DD_OK, DDFini(2));
    EXPECT_EQ(2u, Open(3));
    EXPECT_DD(DD_OK, DDFini(1));
    EXPECT_DD(DD_OK, DDFini(2));
    EXPECT_EQ(1u, Open(4));
    EXPECT_EQ(2u, Open(4));
    // Row 3 has stayed open since the start, so after 1 and 2 the next free row is 4. The drive
    // plays no part in the choice of row.
    EXPECT_EQ(4u, Open(4));
}

// Threads opening handles at once get distinct rows; the 100th handle is
// refused without calling the plug-in, and the refusal leaves the library
// usable from other threads.
TEST_F(Handles, NinetyNineHandlesThenTheNextIsRefused) {
    // The mutex guards only the vector. DDInit is called outside it so that the nine threads
    // really overlap inside the library.
    std::mutex m;
    std::vector<uint32_t> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 9; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 11; ++i) {
                uint32_t h = 0;
                EXPECT_DD(DD_OK, DDInit(&h, t % 2 ? 3 : 4));
                std::lock_guard<std::mutex> g(m);
                got.push_back(h);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(99u, got.size());
    // Nine threads with eleven handles each make 99, so the sorted list must read exactly 1 to 99;
    // a duplicate or a gap shifts the values and shows here.
    for (uint32_t k = 0; k < 99; ++k) ASSERT_EQ(k + 1, got[k]) << "rows handed out twice or skipped";

    const uint32_t initCalls = p.Calls(tp::kDDInit);
    uint32_t h = 0x5555u;
    EXPECT_DD(DD_ERR_NO_FREE_HANDLE, DDInit(&h, 3));
    EXPECT_EQ(0x5555u, h);
    EXPECT_EQ(initCalls, p.Calls(tp::kDDInit));

    // A refusal that kept an internal lock would block this thread. Row 50 is the only free one
    // after the DDFini, so the next DDInit has to return it.
    std::thread other([&] {
        uint32_t cell = 0x5555u;
        EXPECT_DD(DD_ERR_NO_FREE_HANDLE, DDInit(&cell, 4));
        EXPECT_DD(DD_OK, DDFini(50));
        EXPECT_DD(DD_OK, DDInit(&cell, 4));
        EXPECT_EQ(50u, cell);
        EXPECT_DD(DD_OK, Probe(cell));
    });
    other.join();
}

// Unlike refusals made before the plug-in is called, which leave 0x5555 in the cell, a failure
// inside the plug-in's DDInit clears it. The code itself comes back unchanged.
TEST_F(Handles, PluginInitFailurePassesThroughAndTakesNoRow) {
    for (uint32_t code : {1u, 0x1102u, 0x80000000u, 0xFFFFFFFFu}) {
        p->result[tp::kDDInit] = code;
        uint32_t h = 0x5555u;
        EXPECT_DD(code, DDInit(&h, 3));
        EXPECT_EQ(0u, h) << "the cell gets 0 after a failed plug-in DDInit";
    }
    EXPECT_EQ(4u, p.Calls(tp::kDDInit));
    p->result[tp::kDDInit] = 0;
    EXPECT_EQ(1u, Open(3)) << "no row was kept";
    EXPECT_DD(DD_OK, DDFini(1));
}

// The library frees the row only after the plug-in's DDFini succeeds, so a failed close can be
// repeated.
TEST_F(Handles, PluginFiniFailureKeepsTheHandleOpen) {
    const uint32_t h = Open(3);
    p->result[tp::kDDFini] = 0x77u;
    EXPECT_DD(DD_ERR_SYSTEM, DDFini(h));
    EXPECT_DD(DD_OK, Probe(h)) << "the handle still works";
    EXPECT_DD(DD_ERR_HANDLES_OPEN, DDSysFini());
    EXPECT_EQ(2u, Open(3)) << "its row is still taken";
    EXPECT_DD(DD_ERR_SYSTEM, DDFini(h));

    p->result[tp::kDDFini] = 0;
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDFini(2));
    // Two failed closes of h and one successful close of each handle make four; the refused
    // DDSysFini adds none.
    EXPECT_EQ(4u, p.Calls(tp::kDDFini));
    EXPECT_DD(DD_OK, DDSysFini());
}

TEST_F(Handles, ClosingHandlesThatAreNotOpenIsRefused) {
    const uint32_t h = Open(3);
    ASSERT_EQ(1u, h);
    EXPECT_DD(DD_OK, DDFini(h));
    // 1 was just closed and 2 never opened. 0x80000001 shows that handles are compared whole,
    // unlike drive parameters, whose upper half is ignored.
    for (uint32_t bad : {0u, 1u, 2u, 99u, 100u, 0x80000001u, 0xFFFFFFFFu})
        EXPECT_DD(DD_ERR_BAD_HANDLE, DDFini(bad)) << bad;
    EXPECT_EQ(1u, p.Calls(tp::kDDFini));
}

// Every plug-in failure becomes the one library code here, whereas DDInit hands the plug-in's code
// through.
TEST_F(Handles, CardCheckFoldsPluginFailures) {
    for (uint32_t code : {1u, 0x1300u, 0x1102u, 0xFFFFFFFFu}) {
        p->result[tp::kDDChkSDCard] = code;
        EXPECT_DD(DD_ERR_CARD_CHECK, DDChkSDCard(3, 0)) << std::hex << code;
    }
    p->result[tp::kDDChkSDCard] = 0;
    EXPECT_DD(DD_OK, DDChkSDCard(3, 0));
    EXPECT_EQ(5u, p.Calls(tp::kDDChkSDCard));
    // Drive 5 is in range but nobody serves it, so the call ends at the lookup and the count stays
    // at five.
    EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(5, 0));
    EXPECT_EQ(5u, p.Calls(tp::kDDChkSDCard));
}

TEST_F(Handles, SysFiniRefusesWhileAHandleIsOpenAndChangesNothing) {
    const uint32_t h = Open(4);
    // The open-handle test comes before any teardown, which is why the handle and the drive map
    // still work afterwards.
    EXPECT_DD(DD_ERR_HANDLES_OPEN, DDSysFini());
    EXPECT_EQ(0u, p.Calls(tp::kDDSysFini)) << "the plug-in was stopped";
    EXPECT_DD(DD_OK, Probe(h));
    EXPECT_DD(DD_OK, DDChkSDCard(3, 0)) << "the drive map is intact";
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(1u, p.Calls(tp::kDDSysFini));
}

// A documented oddity: closing goes through the drive map too, so a handle
// whose drive left the map stays open until a survey maps the drive again.
TEST_F(Handles, HandleWhoseDriveLostItsEntryCannotBeClosed) {
    p->initHandle = 0x0BADF00Du;
    const uint32_t h = Open(3);
    p.ServeDrives({4});
    // Changing the served drives does not touch the library's map by itself; the survey is what
    // drops drive 3 from it.
    EXPECT_EQ(DriveBits({4}), SurveyMask());

    EXPECT_DD(DD_ERR_BAD_HANDLE, DDFini(h));
    EXPECT_DD(DD_ERR_BAD_HANDLE, Probe(h));
    EXPECT_DD(DD_ERR_HANDLES_OPEN, DDSysFini());
    EXPECT_EQ(2u, Open(4)) << "row 1 is still taken";
    EXPECT_EQ(0u, p.Calls(tp::kDDFini));

    p.ServeDrives({3, 4});
    EXPECT_EQ(DriveBits({3, 4}), SurveyMask());
    EXPECT_DD(DD_OK, DDFini(h));
    // The row kept the plug-in's handle while the drive was unmapped, so the close succeeds with
    // the original value.
    EXPECT_EQ(0x0BADF00Du, p.LastArg(tp::kDDFini, 0)) << "the handle the plug-in gave out";
    EXPECT_DD(DD_OK, DDFini(2));
}

// The driver of a handle is looked up on every call: after a survey moved
// its drive, calls go to the new plug-in with the old plug-in's handle.
TEST_F(Handles, HandleFollowsItsDriveToAnotherPlugin) {
    TestPlugin other(dirs.AddSystem("full", "SDother"));
    ASSERT_TRUE(other.Loaded());
    // SetUp started the library before this second plug-in was added, so a restart is needed for
    // the library to take it in.
    ASSERT_DD(DD_OK, DDSysFini());
    ASSERT_DD(DD_OK, DDSysInit());
    p->initHandle = 0x11110001u;
    const uint32_t h = Open(3);

    p.ServeDrives({4});
    other.ServeDrives({3});
    // Both plug-ins change their drives before the one survey. The mask is the same as before the
    // move, so only the call counts below can show which plug-in now serves drive 3.
    EXPECT_EQ(DriveBits({3, 4}), SurveyMask());
    const uint32_t before = p.Calls(tp::kDDSecureRead);
    EXPECT_DD(DD_OK, Probe(h));
    EXPECT_EQ(before, p.Calls(tp::kDDSecureRead));
    EXPECT_EQ(1u, other.Calls(tp::kDDSecureRead));
    EXPECT_EQ(0x11110001u, other.LastArg(tp::kDDSecureRead, 3));
    EXPECT_DD(DD_OK, DDFini(h));
    // Closing follows the same lookup, so the DDFini goes to the new plug-in although the other
    // one opened the handle.
    EXPECT_EQ(1u, other.Calls(tp::kDDFini));
}

} // namespace
} // namespace vtt
