// The library started with one test plug-in serving one drive, whose
// entries can run test code from inside (the hook of its control block):
// for cases in which plug-in code calls back into the library, blocks or
// throws.
#pragma once

#include "library_fixture.h"
#include "support/clock.h"
#include "support/process.h"
#include "test_plugin.h"

namespace vtt {

constexpr uint32_t kDrive = 5;

class AdversaryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        plugin_ = TestPlugin(dirs.AddCurrent("full", "SDadv"));
        ASSERT_TRUE(plugin_.Loaded());
        ctl = &*plugin_;
        ctl->Reset();
        plugin_.ServeDrives({kDrive});
        ctl->initHandle = 0x77;
        ASSERT_DD(DD_OK, DDSysInit());
    }
    void TearDown() override {
        if (ctl) ctl->hookAt = 0;
        LibraryTest::TearDown();
        ctl = nullptr;
        plugin_.Release();
    }
    void HookAt(tp::Entry e, tp::HookFn fn, void *ctx) {
        ctl->hook = fn;
        ctl->hookCtx = ctx;
        ctl->hookAt = e + 1;
    }

    // A survey in which the plug-in serves nothing clears the drive map, so
    // that the next DDInit surveys again.
    void ForgetDrives() {
        ctl->hookAt = 0;
        ctl->sysDriveCell[0] = 0;
        uint32_t mask = 0;
        EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
        ctl->sysDriveCell[0] = kDrive;
    }

    tp::ControlBlock *ctl = nullptr;

private:
    TestPlugin plugin_;
};

} // namespace vtt
