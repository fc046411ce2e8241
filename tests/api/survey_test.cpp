// The drive survey: which answers of a plug-in's DDSysDrive give it which
// drives, which plug-in wins a drive, when a survey runs, and that
// concurrent surveys leave a map that is one whole survey.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api_test.h"
#include "support/library.h"

namespace vtt {
namespace {

using Survey = LibraryTest;

// One answer of DDSysDrive for one index.
struct Answer {
    uint32_t result;
    uint32_t cell;
    bool leaveCell = false;
};

struct SurveyCase {
    const char *name;
    std::vector<Answer> answers; // indexes 0, 1, ...; later ones fail
    uint32_t mask;
    uint32_t asked; // indexes 0 to asked-1 are asked once, later ones never
};

void SetAnswers(TestPlugin &p, const std::vector<Answer> &answers) {
    for (uint32_t i = 0; i < tp::kSysDriveIndexes; ++i) {
        const Answer a = i < answers.size() ? answers[i] : Answer{1, 0};
        p->sysDriveResult[i] = a.result;
        p->sysDriveCell[i] = a.cell;
        p->sysDriveLeaveCell[i] = a.leaveCell ? 1 : 0;
    }
}

std::vector<Answer> Drives(uint32_t first, uint32_t last) {
    std::vector<Answer> answers;
    for (uint32_t d = first; d <= last; ++d) answers.push_back({0, d});
    return answers;
}

const SurveyCase kSurveyCases[] = {
    {"ListEndsAtDriveZero", {{0, 4}, {0, 5}, {0, 0}}, DriveBits({4, 5}), 3},
    // The failing index's cell is not looked at.
    {"FailingIndexIsSkipped", {{1, 9}, {0, 7}, {0, 0}}, DriveBits({7}), 3},
    {"OwnRepeatedDriveEndsTheList", {{0, 4}, {0, 4}, {0, 5}}, DriveBits({4}), 2},
    // Only the low 16 bits name the drive; 0x10000 names drive 0.
    {"HighBitsOfTheCellAreIgnored",
     {{0, 0xFFFF0003u}, {0, 0x80000005u}, {0, 0x00010000u}, {0, 6}},
     DriveBits({3, 5}),
     3},
    {"DriveAbove26SkipsTheIndex",
     {{0, 27}, {0, 0xFFFF}, {0, 0x0001001Bu}, {0, 5}, {0, 0}},
     DriveBits({5}),
     5},
    // The survey clears the cell before each call: an answer of 0 that
    // leaves it alone ends the list rather than repeating drive 4.
    {"UntouchedCellEndsTheList", {{0, 4}, {0, 0, true}, {0, 5}}, DriveBits({4}), 2},
    {"AllIndexesFail", {}, 0, 26},
    // Index 25 is the last one asked.
    {"TwentySixDrives", Drives(1, 26), 0x07FFFFFEu, 26},
};

void PrintTo(const SurveyCase &c, std::ostream *os) { *os << c.name; }

class SurveyAnswers : public LibraryTest, public ::testing::WithParamInterface<SurveyCase> {};

TEST_P(SurveyAnswers, GiveTheDrivesAndStopWhereTheyShould) {
    const SurveyCase &c = GetParam();
    TestPlugin p(dirs.AddCurrent("full", "SDp"));
    ASSERT_TRUE(p.Loaded());
    SetAnswers(p, c.answers);
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(0u, p.Calls(tp::kDDSysDrive)) << "DDSysInit surveys nothing";

    EXPECT_EQ(c.mask, SurveyMask());
    EXPECT_EQ(c.asked, p.Calls(tp::kDDSysDrive));
    for (uint32_t i = 0; i < tp::kSysDriveIndexes; ++i)
        EXPECT_EQ(i < c.asked ? 1u : 0u, p->sysDriveCalls[i].load()) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SurveyAnswers, ::testing::ValuesIn(kSurveyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Survey, NoPluginGivesAnEmptyMask) {
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(0u, SurveyMask());
    EXPECT_DD(DD_ERR_NULL_PARAM, DDEnumSDDrive(nullptr));
}

TEST_F(Survey, LowerSlotWinsADriveAndTheLaterPluginStopsThere) {
    // The current directory's plug-in takes slot 0, the system directory's
    // slot 1, whatever the names.
    TestPlugin cur(dirs.AddCurrent("full", "SDzz"));
    TestPlugin sys(dirs.AddSystem("full", "SDaa"));
    ASSERT_TRUE(cur.Loaded() && sys.Loaded());
    cur.ServeDrives({4, 5});
    sys.ServeDrives({6, 4, 7});
    ASSERT_DD(DD_OK, DDSysInit());

    EXPECT_EQ(DriveBits({4, 5, 6}), SurveyMask());
    EXPECT_EQ(1u, sys->sysDriveCalls[1].load());
    EXPECT_EQ(0u, sys->sysDriveCalls[2].load()) << "asked on after naming a taken drive";

    EXPECT_DD(DD_OK, DDChkSDCard(4, 0));
    EXPECT_DD(DD_OK, DDChkSDCard(6, 0));
    EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(7, 0));
    EXPECT_EQ(1u, cur.Calls(tp::kDDChkSDCard)) << "drive 4 belongs to slot 0";
    EXPECT_EQ(1u, sys.Calls(tp::kDDChkSDCard)) << "drive 6 belongs to slot 1";
}

TEST_F(Survey, EverySurveyReplacesTheWholeMap) {
    TestPlugin cur(dirs.AddCurrent("full", "SDcur"));
    TestPlugin sys(dirs.AddSystem("full", "SDsys"));
    ASSERT_TRUE(cur.Loaded() && sys.Loaded());
    cur.ServeDrives({3});
    sys.ServeDrives({5});
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(DriveBits({3, 5}), SurveyMask());

    // Drive 5 is named no more, drive 3 moves to the other plug-in.
    cur.ServeDrives({});
    sys.ServeDrives({3});
    EXPECT_EQ(DriveBits({3}), SurveyMask());
    EXPECT_DD(DD_OK, DDChkSDCard(3, 0));
    EXPECT_EQ(0u, cur.Calls(tp::kDDChkSDCard));
    EXPECT_EQ(1u, sys.Calls(tp::kDDChkSDCard));
}

TEST_F(Survey, PluginsThatCannotServeClaimNoDrive) {
    dirs.AddTextFile(dirs.CurrentSda(), std::string("SDbad") + support::kLibExt);
    TestPlugin lacking(dirs.AddCurrent("nofini", "SDlacking"));
    TestPlugin good(dirs.AddSystem("full", "SDgood"));
    ASSERT_TRUE(lacking.Loaded() && good.Loaded());
    lacking.ServeDrives({2, 5});
    good.ServeDrives({2, 3});
    ASSERT_DD(DD_OK, DDSysInit());

    EXPECT_EQ(DriveBits({2, 3}), SurveyMask());
    uint32_t h = 0x5555u;
    EXPECT_DD(DD_ERR_NO_DRIVER, DDInit(&h, 5));
    EXPECT_EQ(0x5555u, h);
    EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(5, 0));
    h = Open(2);
    EXPECT_DD(DD_OK, Probe(h));
    EXPECT_EQ(1u, good.Calls(tp::kDDInit));
    EXPECT_EQ(1u, good.Calls(tp::kDDSecureRead));

    const uint32_t sysInitCalls = lacking.Calls(tp::kDDSysInit);
    EXPECT_EQ(sysInitCalls, AllCalls(lacking)) << "only its DDSysInit may have run";
    EXPECT_DD(DD_OK, DDFini(h));
}

TEST_F(Survey, RunsWhenADriveHasNoEntryAndOnlyThen) {
    TestPlugin p(dirs.AddCurrent("full", "SDp"));
    ASSERT_TRUE(p.Loaded());
    p.ServeDrives({4});
    ASSERT_DD(DD_OK, DDSysInit());
    auto surveys = [&] { return p->sysDriveCalls[0].load(); };

    const uint32_t h1 = Open(4);
    EXPECT_EQ(1u, surveys()) << "the first DDInit surveys";
    const uint32_t h2 = Open(4);
    EXPECT_DD(DD_OK, DDChkSDCard(4, 0));
    EXPECT_EQ(1u, surveys()) << "a mapped drive needs no survey";

    uint32_t h = 0x5555u;
    EXPECT_DD(DD_ERR_NO_DRIVER, DDInit(&h, 9));
    EXPECT_DD(DD_ERR_NO_DRIVER, DDInit(&h, 9));
    EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(9, 0));
    EXPECT_EQ(4u, surveys()) << "each call on an unserved drive surveys again";
    EXPECT_EQ(0x5555u, h);

    p.ServeDrives({4, 9});
    const uint32_t h3 = Open(9);
    EXPECT_EQ(5u, surveys());
    EXPECT_NE(0u, h3);
    for (uint32_t x : {h1, h2, h3}) EXPECT_DD(DD_OK, DDFini(x));
}

// Two threads surveying at once each build a whole map; the map left behind
// is the one of whichever copied last, never a mix. The plug-in answers each
// survey (each call for index 0 starts one) with drives 1 to 13 or 14 to 26
// in turn, slowly, so that two surveys overlap. Handles opened on all 26
// drives beforehand read the map without surveying: a card operation reaches
// the plug-in exactly when its drive is mapped.
TEST_F(Survey, ConcurrentSurveysLeaveOneWholeSurveyInTheMap) {
    TestPlugin p(dirs.AddCurrent("full", "SDalt"));
    ASSERT_TRUE(p.Loaded());
    SetAnswers(p, Drives(1, 26));
    ASSERT_DD(DD_OK, DDSysInit());
    uint32_t handles[27] = {};
    for (uint32_t d = 1; d <= 26; ++d) ASSERT_NE(0u, handles[d] = Open(d));

    const uint32_t setA = 0x00003FFEu; // drives 1 to 13
    const uint32_t setB = 0x07FFC000u; // drives 14 to 26
    for (uint32_t i = 0; i < tp::kSysDriveIndexes; ++i) {
        p->sysDriveCell[i] = i < 13 ? i + 1 : 0;
        p->sysDriveAltCell[i] = i < 13 ? i + 14 : 0;
    }
    p->sysDriveDelayMs = 1;
    p->sysDriveAlternate = 1;

    auto mapped = [&] {
        uint32_t bits = 0;
        for (uint32_t d = 1; d <= 26; ++d) {
            const DDStatus s = DDSecureErase(0, handles[d]);
            if (s == DD_OK) bits |= 1u << d;
            else EXPECT_DD(DD_ERR_BAD_HANDLE, s);
        }
        return bits;
    };

    constexpr int kRounds = 40;
    int sawA = 0, sawB = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A spinning start line: the MinGW runtime's std::latch can miss a
        // wake-up.
        std::atomic<int> waiting{2};
        auto survey = [&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            uint32_t mask = 0;
            EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
        };
        std::thread t1(survey), t2(survey);
        t1.join();
        t2.join();
        const uint32_t bits = mapped();
        if (bits == setA) ++sawA;
        else if (bits == setB) ++sawB;
        else ADD_FAILURE() << "round " << round << ": map " << std::hex << bits
                           << " is neither survey";
    }
    EXPECT_EQ(2u * kRounds, p->sysDriveSurveys.load());
    EXPECT_EQ(kRounds, sawA + sawB);

    p->sysDriveAlternate = 0;
    p->sysDriveDelayMs = 0;
    SetAnswers(p, Drives(1, 26));
    EXPECT_EQ(0x07FFFFFEu, SurveyMask());
    for (uint32_t d = 1; d <= 26; ++d) EXPECT_DD(DD_OK, DDFini(handles[d]));
}

} // namespace
} // namespace vtt
