// DDSysInit and DDSysFini in one process: the initialisation guard, the
// plug-ins' start and stop, and a scan that cannot run.
#include <cstdio>
#include <filesystem>
#include <functional>

#include "helper_process.h"
#include "library_fixture.h"
#include "support/files.h"
#include "support/library.h"

namespace vtt {
namespace {

using Startup = LibraryTest;

// Every exported function but DDSysInit and DDSysFini, with harmless
// arguments (valid buffers, a plausible handle and drive).
struct GuardedCall {
    const char *name;
    // One signature for functions of differing arity, so that a single loop can call them; the
    // arguments are bound inside each lambda.
    std::function<DDStatus()> call;
};

std::vector<GuardedCall> GuardedCalls() {
    // Static because the returned lambdas keep its address in p and run after this function has
    // returned; an automatic array would leave them a dangling pointer.
    static uint32_t cell[16];
    const uintptr_t p = reinterpret_cast<uintptr_t>(cell);
    // The lambdas use h without capturing it, which compiles only while it is a const integer with
    // a constant initialiser that is passed by value.
    const uint32_t h = 1;
    return {
        {"DDEnumSDDrive", [] { return DDEnumSDDrive(cell); }},
        {"DDInit", [] { return DDInit(cell, 1); }},
        {"DDFini", [] { return DDFini(1); }},
        {"DDChkSDCard", [p] { return DDChkSDCard(1, p); }},
        {"DDIdentify", [p] { return DDIdentify(p, p, p, p, p, p, p, p, p, p, p, h); }},
        {"DDSecureIdentify", [p] { return DDSecureIdentify(p, h); }},
        {"DDSecureRead", [p] { return DDSecureRead(p, p, p, h); }},
        {"DDSecureWrite", [p] { return DDSecureWrite(p, p, p, h); }},
        {"DDReadPT", [p] { return DDReadPT(p, p, p, h); }},
        {"DDWritePT", [p] { return DDWritePT(p, p, p, h); }},
        {"DDReadMKB", [p] { return DDReadMKB(p, p, p, p, h); }},
        {"DDGetMID", [p] { return DDGetMID(p, p, h); }},
        {"DDSetChallenge", [p] { return DDSetChallenge(p, h); }},
        {"DDGetChallenge", [p] { return DDGetChallenge(p, h); }},
        {"DDSetResponse", [p] { return DDSetResponse(p, h); }},
        {"DDGetResponse", [p] { return DDGetResponse(p, h); }},
        {"DDChangeSA", [p] { return DDChangeSA(p, h); }},
        {"DDErase", [p] { return DDErase(p, p, h); }},
        {"DDSecureErase", [p] { return DDSecureErase(p, h); }},
        {"DDIOControl", [p] { return DDIOControl(p, p, p, p, p, p, p, h); }},
        {"DDLockDrive", [] { return DDLockDrive(1); }},
        {"DDUnlockDrive", [] { return DDUnlockDrive(1); }},
    };
}

// Uses EXPECT rather than ASSERT, so one function that gets past the guard does not hide the
// others; the message gives its name and the phase.
void ExpectAllRefused(const char *when) {
    for (const GuardedCall &c : GuardedCalls())
        EXPECT_DD(DD_ERR_NOT_INIT, c.call()) << c.name << " " << when;
}

TEST_F(Startup, EveryOtherFunctionIsRefusedBeforeStartAndAfterStop) {
    // Catches an entry dropped from the table, which the loop alone would miss. Adding a function
    // to the table means raising this number too.
    EXPECT_EQ(22u, GuardedCalls().size());
    ExpectAllRefused("before DDSysInit");
    // The stop is not in the table, so each phase checks it separately.
    EXPECT_DD(DD_ERR_NOT_INIT, DDSysFini());

    ASSERT_DD(DD_OK, DDSysInit());
    uint32_t mask = 0xFFFFFFFFu;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask)) << "the guard lets calls through once started";
    ASSERT_DD(DD_OK, DDSysFini());

    ExpectAllRefused("after DDSysFini");
    EXPECT_DD(DD_ERR_NOT_INIT, DDSysFini());
}

TEST_F(Startup, SecondStartIsRefusedAndChangesNothing) {
    TestPlugin plugin(dirs.AddCurrent("full", "SDone"));
    ASSERT_TRUE(plugin.Loaded());
    // Set before DDSysInit, so that the drive is already on offer when the library surveys its
    // plug-ins.
    plugin.ServeDrives({3});
    ASSERT_DD(DD_OK, DDSysInit());
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, 3));
    // A baseline instead of a fixed number: it is read after DDInit, so surveys made by starting
    // or opening are already included.
    const uint32_t surveys = plugin.Calls(tp::kDDSysDrive);

    EXPECT_DD(DD_ERR_ALREADY_INIT, DDSysInit());

    EXPECT_EQ(1u, plugin.Calls(tp::kDDSysInit)) << "no second scan";
    EXPECT_EQ(0u, plugin.Calls(tp::kDDSysFini));
    // Must come before the next count: if the refused start had dropped the drive map, a survey
    // made to answer this call would raise the count above the baseline.
    EXPECT_DD(DD_OK, DDChkSDCard(3, 0));
    EXPECT_EQ(surveys, plugin.Calls(tp::kDDSysDrive)) << "the drive map was kept";
    EXPECT_DD(DD_OK, DDFini(h)) << "the handle was kept";
    // The plug-in must receive its own handle, not the library's h, so the refused start also kept
    // the link between the two.
    EXPECT_EQ(tp::kDefaultPluginHandle, plugin.LastArg(tp::kDDFini, 0));
    EXPECT_DD(DD_OK, DDSysFini());
}

TEST_F(Startup, PluginsOfBothFoldersAreStartedOnceStoppedOnceAndUnloaded) {
    const std::string current = dirs.AddCurrent("full", "SDcur");
    const std::string system = dirs.AddSystem("full", "SDsys");
    ASSERT_DD(DD_OK, DDSysInit());

    // The library holds them: they stay loaded without the test's reference.
    EXPECT_TRUE(support::IsLoaded(current));
    EXPECT_TRUE(support::IsLoaded(system));
    // Opened only after the IsLoaded checks, since these references would by themselves keep both
    // files loaded and make the checks pass.
    TestPlugin cur(current), sys(system);
    ASSERT_TRUE(cur.Loaded() && sys.Loaded());
    for (TestPlugin *p : {&cur, &sys}) {
        EXPECT_EQ(1u, p->Calls(tp::kDDSysInit)) << p->Path();
        EXPECT_EQ(0u, p->Calls(tp::kDDSysFini)) << p->Path();
    }

    // cur and sys still hold the plug-ins here, so their counters can be read after the library
    // has let go. Each is then released, and a file still loaded after that is held by somebody
    // else.
    ASSERT_DD(DD_OK, DDSysFini());
    for (TestPlugin *p : {&cur, &sys}) {
        EXPECT_EQ(1u, p->Calls(tp::kDDSysInit)) << p->Path();
        EXPECT_EQ(1u, p->Calls(tp::kDDSysFini)) << p->Path();
        p->Release();
    }
    EXPECT_FALSE(support::IsLoaded(current)) << "still loaded after DDSysFini";
    EXPECT_FALSE(support::IsLoaded(system)) << "still loaded after DDSysFini";
}

TEST_F(Startup, StartAndStopMayAlternate) {
    const std::string path = dirs.AddCurrent("full", "SDone");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_DD(DD_OK, DDSysInit());
        {
            // The inner scope ends this reference before DDSysFini. If it lasted longer, the
            // plug-in would stay loaded, IsLoaded would be true, and the counter could reach 2 in
            // the second round instead of starting again at 1.
            TestPlugin p(path);
            ASSERT_TRUE(p.Loaded());
            EXPECT_EQ(1u, p.Calls(tp::kDDSysInit)) << "a fresh load each round";
        }
        ASSERT_DD(DD_OK, DDSysFini());
        EXPECT_FALSE(support::IsLoaded(path));
    }
}

TEST_F(Startup, NoPluginsAnywhereStillStartsAndServesNoDrive) {
    // The order matters: the folder is removed in the second round and not put back, so false
    // first would leave both rounds without it.
    for (bool withFolder : {true, false}) {
        SCOPED_TRACE(withFolder ? "empty SDA folder" : "no SDA folder");
        if (!withFolder) std::filesystem::remove_all(dirs.CurrentSda());
        ASSERT_DD(DD_OK, DDSysInit());
        // Starts with all bits set, so the zero expected below can only come from the call writing
        // it.
        uint32_t mask = 0xFFFFFFFFu;
        EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
        EXPECT_EQ(0u, mask);
        uint32_t h = 77;
        // The same unserved drive gives two different codes, one for opening it and one for
        // checking its card; callers can tell them apart, so both are pinned.
        EXPECT_DD(DD_ERR_NO_DRIVER, DDInit(&h, 1));
        EXPECT_DD(DD_ERR_DRIVE_NOT_FOUND, DDChkSDCard(1, 0));
        ASSERT_DD(DD_OK, DDSysFini());
    }
}

// Child: DDSysInit of a library whose file is gone from its system
// directory. Writes "<status> <plug-in DDSysInit calls>" to args[0].
VTT_HELPER(sysinit_without_library_file) {
    // Held from the start, so that a start and stop by mistake would still
    // show in its record.
    TestPlugin plugin(args.at(1));
    if (!plugin.Loaded()) return 3;
    uint32_t status = 0xFFFFFFFFu;
    // The callback uses the two functions it is handed, not the DDSysInit and DDSysFini this
    // program calls elsewhere. It stops only after a successful start.
    const bool ran = support::WithLibraryFileMissing(args.at(2), [&](support::StatusFn sysInit, support::StatusFn sysFini) {
        status = sysInit();
        if (status == DD_OK) sysFini();
    });
    // Exit codes 2, 3 and 4 mean the experiment could not be carried out or recorded. Exit 0 says
    // only that the result was written; the parent judges the status in it.
    if (!ran) return 2;
    return WriteTextFile(args.at(0), std::to_string(status) + " " +
                                         std::to_string(plugin.Calls(tp::kDDSysInit)))
               ? 0
               : 4;
}

TEST_F(Startup, LibraryFileMissingFromTheSystemDirectoryFailsTheStart) {
    const std::string plugin = dirs.AddCurrent("full", "SDone");
    const std::string result = dirs.Scratch() + support::kSep + "result.txt";
    ASSERT_EQ(0, RunHelper("sysinit_without_library_file",
                           {result, plugin, dirs.Scratch() + support::kSep + "library-copy"}));
    // 99 cannot pass for the expected 0 plug-in starts.
    uint32_t status = 0, pluginStarts = 99;
    // Both numbers must be converted: an empty or cut-off result gives less than 2 and ends the
    // test before the values are judged.
    ASSERT_EQ(2, std::sscanf(ReadTextFile(result).c_str(), "%u %u", &status, &pluginStarts));
    EXPECT_DD(DD_ERR_SYSTEM, status) << "DDSysInit with the library file missing";
    EXPECT_EQ(0u, pluginStarts) << "a plug-in was started by a scan that must not run";

    // With the file back in place the same folders start normally.
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_DD(DD_OK, DDSysFini());
}

} // namespace
} // namespace vtt
