// The driver scan: which files become plug-ins, in which slot order, and how
// files that cannot serve are treated.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "support/files.h"
#include "support/library.h"

namespace vtt {
namespace {

using Discovery = LibraryTest;

uint32_t SurveyMask() {
    uint32_t mask = 0xFFFFFFFFu;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    return mask;
}

TEST_F(Discovery, CurrentDirectoryPluginsComeBeforeSystemDirectoryOnes) {
    // The names alone would put the system one first.
    TestPlugin sys(dirs.AddSystem("full", "SDaa"));
    TestPlugin cur(dirs.AddCurrent("full", "SDzz"));
    ASSERT_TRUE(sys.Loaded() && cur.Loaded());
    sys.ServeDrives({4, 6});
    cur.ServeDrives({4, 5});
    ASSERT_DD(DD_OK, DDSysInit());

    EXPECT_EQ((1u << 4) | (1u << 5), SurveyMask())
        << "drive 6 comes after a drive already taken, so it stays unserved";
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, 4));
    EXPECT_EQ(1u, cur.Calls(tp::kDDInit)) << "the current directory's plug-in serves drive 4";
    EXPECT_EQ(0u, sys.Calls(tp::kDDInit));
    EXPECT_DD(DD_OK, DDFini(h));
}

// Within one folder the slots follow the byte order of the file names on
// POSIX, whatever order the folder lists them in: upper case before '_'
// before lower case. (On Windows the order is the file system's own.)
TEST_F(Discovery, PluginsOfOneFolderTakeSlotsInByteOrderOfTheirNames) {
    if (std::string(support::kLibExt) != ".so") GTEST_SKIP() << "the folder's own order applies on Windows";
    const std::vector<std::string> created = {"SDb", "SD_x", "SDB", "SDa", "SDZ"};
    const std::vector<std::string> expected = {"SDB", "SDZ", "SD_x", "SDa", "SDb"};
    // Each claims drive 4, which goes to the lowest slot, and a drive of its
    // own, which only that winner gets; the winner then stops serving and
    // the next survey shows the next slot.
    std::vector<TestPlugin> plugins;
    for (size_t i = 0; i < created.size(); ++i) {
        plugins.emplace_back(dirs.AddCurrent("full", created[i]));
        ASSERT_TRUE(plugins.back().Loaded());
        plugins.back().ServeDrives({4, static_cast<uint32_t>(10 + i)});
    }
    ASSERT_DD(DD_OK, DDSysInit());
    std::vector<std::string> order;
    for (size_t round = 0; round < created.size(); ++round) {
        const uint32_t mask = SurveyMask();
        for (size_t i = 0; i < created.size(); ++i) {
            if (mask & (1u << (10 + i))) {
                order.push_back(created[i]);
                plugins[i].ServeDrives({});
            }
        }
    }
    EXPECT_EQ(expected, order);
}

TEST_F(Discovery, CurrentDirectoryThatIsTheSystemDirectoryLoadsEachPluginOnce) {
    const std::string path = dirs.AddSystem("full", "SDone");
    ASSERT_TRUE(support::SetCurrentDir(support::SystemDir()));
    ASSERT_DD(DD_OK, DDSysInit());
    {
        TestPlugin p(path);
        ASSERT_TRUE(p.Loaded());
        EXPECT_EQ(1u, p.Calls(tp::kDDSysInit));
    }
    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_FALSE(support::IsLoaded(path)) << "loaded more often than unloaded";
}

TEST_F(Discovery, PluginWithoutSysFiniIsUnloadedWithoutACall) {
    const std::string path = dirs.AddCurrent("nosysfini", "SDnosysfini");
    ASSERT_DD(DD_OK, DDSysInit());
    {
        TestPlugin p(path);
        ASSERT_TRUE(p.Loaded());
        EXPECT_EQ(1u, p.Calls(tp::kDDSysInit));
        ASSERT_DD(DD_OK, DDSysFini());
        EXPECT_EQ(0u, p.Calls(tp::kDDSysFini));
    }
    EXPECT_FALSE(support::IsLoaded(path));
}

TEST_F(Discovery, FilesThatFailToLoadAreSkippedAndTheScanSucceeds) {
    dirs.AddTextFile(dirs.CurrentSda(), std::string("SDbad") + support::kLibExt);
    dirs.AddFolder(dirs.CurrentSda(), std::string("SDdir") + support::kLibExt);
    dirs.AddTextFile(dirs.SystemSda(), std::string("SDbad") + support::kLibExt);
    TestPlugin good(dirs.AddCurrent("full", "SDgood"));
    ASSERT_TRUE(good.Loaded());
    good.ServeDrives({2});

    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(1u, good.Calls(tp::kDDSysInit));
    EXPECT_EQ(1u << 2, SurveyMask());
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(1u, good.Calls(tp::kDDSysFini));
}

// Fills `sda` with `count` files that fail to load ("SD000" ...).
void AddFailingFiles(PluginDirs &dirs, const std::string &sda, int count) {
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "SD%03d%s", i, support::kLibExt);
        dirs.AddTextFile(sda, name);
    }
}

// 128 slots: files that fail to load still take theirs, so after 128 of
// them a system-directory plug-in finds none; after 127 it gets the last.
TEST_F(Discovery, FilesThatFailToLoadKeepTheirSlots) {
    for (int failing : {127, 128}) {
        SCOPED_TRACE(std::to_string(failing) + " files that fail to load");
        std::filesystem::remove_all(dirs.CurrentSda());
        std::filesystem::create_directories(dirs.CurrentSda());
        AddFailingFiles(dirs, dirs.CurrentSda(), failing);
        const std::string late = dirs.AddSystem("full", "SDlate");

        ASSERT_DD(DD_OK, DDSysInit());
        const bool expectLoaded = failing < 128;
        EXPECT_EQ(expectLoaded, support::IsLoaded(late));
        {
            TestPlugin p(late);
            p.ServeDrives({3});
            EXPECT_EQ(expectLoaded ? 1u : 0u, p.Calls(tp::kDDSysInit));
            EXPECT_EQ(expectLoaded ? 1u << 3 : 0u, SurveyMask());
        }
        ASSERT_DD(DD_OK, DDSysFini());
    }
}

// A plug-in path is at most 511 characters. The current directory is made
// 256 characters long, so the file name decides whether "<dir>/SDA/<name>"
// fits (Windows' ANSI file API cannot search a folder that deep: there the
// case cannot arise). 127 failing files take slots
// 0 to 126; whether the system directory's plug-in still finds slot 127
// shows whether the long-named file took one.
TEST_F(Discovery, PluginPathThatWouldNotFitIsSkippedNotTruncated) {
    constexpr size_t kDirLength = 256;
    const std::string pattern = std::string(1, support::kSep) + "SDA" + support::kSep + "SD*" + support::kLibExt;
    if (kDirLength + pattern.size() > support::kMaxPathLength)
        GTEST_SKIP() << "this platform's file API cannot search a folder that deep, so no plug-in "
                        "path near 512 characters can reach the library";
    std::string deep = dirs.Scratch();
    if (deep.size() + 10 > kDirLength) GTEST_SKIP() << "build folder too deep for this case";
    while (deep.size() < kDirLength) {
        const size_t room = kDirLength - deep.size() - 1; // after the separator
        deep += support::kSep + std::string(std::min<size_t>(room, 100), 'd');
    }
    ASSERT_EQ(kDirLength, deep.size());
    std::filesystem::create_directories(deep);
    ASSERT_TRUE(support::SetCurrentDir(deep));
    ASSERT_EQ(deep, support::CurrentDir());
    const std::string sda = deep + support::kSep + "SDA";

    for (size_t pathLength : {511u, 512u}) {
        SCOPED_TRACE("plug-in path of " + std::to_string(pathLength) + " characters");
        std::filesystem::remove_all(sda);
        std::filesystem::create_directories(sda);
        AddFailingFiles(dirs, sda, 127);
        const size_t nameLength = pathLength - deep.size() - 5; // "/SDA/"
        const std::string ext = support::kLibExt;
        const std::string longName = "SD" + std::string(nameLength - 2 - ext.size(), 'x') + ext;
        const std::string longPath = dirs.AddPlugin("full", sda, longName);
        ASSERT_EQ(pathLength, longPath.size()) << "could not create the long-named plug-in";
        const std::string late = dirs.AddSystem("full", "SDlate");

        ASSERT_DD(DD_OK, DDSysInit());
        const bool fits = pathLength < 512;
        EXPECT_EQ(!fits, support::IsLoaded(late)) << (fits ? "the long-named plug-in took no slot"
                                                       : "the long-named plug-in took a slot");
        if (!fits) {
            EXPECT_FALSE(support::IsLoaded(longPath));
        }
        ASSERT_DD(DD_OK, DDSysFini());
    }
}

TEST_F(Discovery, PluginMissingAMandatoryEntryIsStartedAndStoppedButNeverAskedForDrives) {
    TestPlugin lacking(dirs.AddCurrent("nofini", "SDnofini"));
    TestPlugin full(dirs.AddSystem("full", "SDfull"));
    ASSERT_TRUE(lacking.Loaded() && full.Loaded());
    lacking.ServeDrives({5, 7});
    full.ServeDrives({5});

    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(1u, lacking.Calls(tp::kDDSysInit));
    EXPECT_EQ(1u << 5, SurveyMask()) << "drive 7 must not be served by the plug-in without DDFini";
    EXPECT_EQ(0u, lacking.Calls(tp::kDDSysDrive));

    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, 5));
    EXPECT_EQ(1u, full.Calls(tp::kDDInit)) << "drive 5 goes to the later, complete plug-in";
    EXPECT_EQ(0u, lacking.Calls(tp::kDDInit));
    EXPECT_DD(DD_ERR_NO_DRIVER, DDInit(&h, 7));
    EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(7, 0));
    EXPECT_DD(DD_OK, DDFini(1));

    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(1u, lacking.Calls(tp::kDDSysFini));
    for (uint32_t e = 0; e < tp::kEntryCount; ++e) {
        if (e == tp::kDDSysInit || e == tp::kDDSysFini) continue;
        EXPECT_EQ(0u, lacking.Calls(static_cast<tp::Entry>(e))) << "entry #" << e << " was called";
    }
}

} // namespace
} // namespace vtt
