// The library started with one SDADV plug-in serving one drive, whose
// entries can run test code from inside (a hook): for cases in which plug-in
// code calls back into the library, blocks or throws.
#pragma once

#include <cstring>
#include <string>

#include "adversary.h"
#include "library_fixture.h"
#include "support/clock.h"
#include "support/process.h"
#include "support/library.h"

namespace vtt {

constexpr uint32_t kDrive = 5;

class AdversaryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        path_ = dirs.AddCurrent("adversary", "SDadv");
        lib_ = support::LoadLib(path_);
        ASSERT_NE(nullptr, lib_);
        auto control = reinterpret_cast<adv::ControlFn>(support::LibSym(lib_, adv::kControlName));
        ASSERT_NE(nullptr, control);
        ctl = control();
        std::memset(ctl, 0, sizeof *ctl);
        ctl->script.sysDriveCell[0] = kDrive;
        ctl->script.initHandle = 0x77;
        ASSERT_DD(DD_OK, DDSysInit());
    }
    void TearDown() override {
        if (ctl) ctl->hookAt = 0;
        LibraryTest::TearDown();
        if (lib_) support::FreeLib(lib_);
    }
    void HookAt(adv::Entry e, void (*fn)(uint32_t, void *), void *ctx) {
        ctl->hook = fn;
        ctl->hookCtx = ctx;
        ctl->hookAt = e + 1;
    }

    // A survey in which the plug-in serves nothing clears the drive map, so
    // that the next DDInit surveys again.
    void ForgetDrives() {
        ctl->hookAt = 0;
        ctl->script.sysDriveCell[0] = 0;
        uint32_t mask = 0;
        EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
        ctl->script.sysDriveCell[0] = kDrive;
    }

    adv::Control *ctl = nullptr;

private:
    std::string path_;
    support::Lib lib_ = nullptr;
};

} // namespace vtt
