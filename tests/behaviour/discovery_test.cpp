// The driver scan: which files become plug-ins, in which slot order, and how
// files that cannot serve are treated.
#include <cstdio>
#include <filesystem>
#include <string>

#include "library_fixture.h"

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

TEST_F(Discovery, CurrentDirectoryThatIsTheSystemDirectoryLoadsEachPluginOnce) {
    const std::string path = dirs.AddSystem("full", "SDone");
    ASSERT_TRUE(os::SetCurrentDir(os::SystemDir()));
    ASSERT_DD(DD_OK, DDSysInit());
    {
        TestPlugin p(path);
        ASSERT_TRUE(p.Loaded());
        EXPECT_EQ(1u, p.Calls(tp::kDDSysInit));
    }
    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_FALSE(os::IsLoaded(path)) << "loaded more often than unloaded";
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
    EXPECT_FALSE(os::IsLoaded(path));
}

TEST_F(Discovery, FilesThatFailToLoadAreSkippedAndTheScanSucceeds) {
    dirs.AddTextFile(dirs.CurrentSda(), std::string("SDbad") + os::kLibExt);
    dirs.AddFolder(dirs.CurrentSda(), std::string("SDdir") + os::kLibExt);
    dirs.AddTextFile(dirs.SystemSda(), std::string("SDbad") + os::kLibExt);
    TestPlugin good(dirs.AddCurrent("full", "SDgood"));
    ASSERT_TRUE(good.Loaded());
    good.ServeDrives({2});

    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(1u, good.Calls(tp::kDDSysInit));
    EXPECT_EQ(1u << 2, SurveyMask());
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(1u, good.Calls(tp::kDDSysFini));
}

// 128 slots: files that fail to load still take theirs, so after 128 of
// them a system-directory plug-in finds none; after 127 it gets the last.
TEST_F(Discovery, FilesThatFailToLoadKeepTheirSlots) {
    for (int failing : {127, 128}) {
        SCOPED_TRACE(std::to_string(failing) + " files that fail to load");
        std::filesystem::remove_all(dirs.CurrentSda());
        std::filesystem::create_directories(dirs.CurrentSda());
        for (int i = 0; i < failing; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "SD%03d%s", i, os::kLibExt);
            dirs.AddTextFile(dirs.CurrentSda(), name);
        }
        const std::string late = dirs.AddSystem("full", "SDlate");

        ASSERT_DD(DD_OK, DDSysInit());
        const bool expectLoaded = failing < 128;
        EXPECT_EQ(expectLoaded, os::IsLoaded(late));
        {
            TestPlugin p(late);
            p.ServeDrives({3});
            EXPECT_EQ(expectLoaded ? 1u : 0u, p.Calls(tp::kDDSysInit));
            EXPECT_EQ(expectLoaded ? 1u << 3 : 0u, SurveyMask());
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
