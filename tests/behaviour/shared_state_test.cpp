// State that processes share: SysInitCount across processes, and the
// initialisation of each process being its own.
#include "helper_process.h"
#include "library_fixture.h"
#include "shared_view.h"
#include "support/files.h"

namespace vtt {
namespace {

using SharedState = LibraryTest;

// Child: DDSysInit and DDSysFini; exit 0 if both succeed and SysInitCount
// went up by one and back down.
VTT_HELPER(start_and_stop) {
    SharedView view;
    if (!view.Found()) return 10;
    const uint32_t before = view.SysInitCount();
    if (DDSysInit() != DD_OK) return 11;
    if (view.SysInitCount() != before + 1) return 12;
    if (DDSysFini() != DD_OK) return 13;
    if (view.SysInitCount() != before) return 14;
    return 0;
}

// Child: DDSysInit, then args[0] as "started" signal, wait for args[1],
// DDSysFini.
VTT_HELPER(start_and_hold) {
    if (DDSysInit() != DD_OK) return 11;
    if (!WriteTextFile(args.at(0), "started")) return 12;
    if (!WaitForFile(args.at(1))) return 13;
    return DDSysFini() == DD_OK ? 0 : 14;
}

TEST_F(SharedState, AnotherProcessStartingAndStoppingLeavesThisOneStarted) {
    SharedView view;
    ASSERT_TRUE(view.Found());
    ASSERT_EQ(0u, view.SysInitCount()) << "another process of this build is started";
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(1u, view.SysInitCount());

    EXPECT_EQ(0, RunHelper("start_and_stop"));
    EXPECT_EQ(1u, view.SysInitCount());
    uint32_t mask = 0;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask)) << "the guard must still pass in this process";

    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(0u, view.SysInitCount());
    EXPECT_DD(DD_ERR_NOT_INIT, DDEnumSDDrive(&mask));
}

TEST_F(SharedState, AnotherProcessBeingStartedDoesNotStartThisOne) {
    SharedView view;
    ASSERT_TRUE(view.Found());
    const std::string started = dirs.Scratch() + support::kSep + "started";
    const std::string release = dirs.Scratch() + support::kSep + "release";
    Child child("start_and_hold", {started, release});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitForFile(started));

    EXPECT_EQ(1u, view.SysInitCount());
    uint32_t mask = 0;
    EXPECT_DD(DD_ERR_NOT_INIT, DDEnumSDDrive(&mask));
    EXPECT_DD(DD_ERR_NOT_INIT, DDSysFini());

    // Started here as well, then the other stops: this one stays started.
    ASSERT_DD(DD_OK, DDSysInit());
    EXPECT_EQ(2u, view.SysInitCount());
    WriteTextFile(release, "go");
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(1u, view.SysInitCount());
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(0u, view.SysInitCount());
}

} // namespace
} // namespace vtt
