// Stopping the library while a call that reaches a plug-in without a handle
// (the survey of DDEnumSDDrive and DDInit, DDChkSDCard) is under way: from
// plug-in code inside that call, or from another thread. The plug-ins must
// not be stopped and unloaded under the call.
#include <atomic>
#include <cstring>
#include <thread>

#include "adversary.h"
#include "fault_os.h"
#include "library_fixture.h"

namespace vtt {
namespace {

constexpr uint32_t kDrive = 5;

class StopWhileBusy : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        path_ = dirs.AddCurrent("adversary", "SDadv");
        lib_ = os::LoadLib(path_);
        ASSERT_NE(nullptr, lib_);
        auto control = reinterpret_cast<adv::ControlFn>(os::LibSym(lib_, adv::kControlName));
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
        if (lib_) os::FreeLib(lib_);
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
    os::Lib lib_ = nullptr;
};

// The three ways in: DDEnumSDDrive and DDInit on an unsurveyed drive reach
// DDSysDrive, DDChkSDCard reaches the plug-in's DDChkSDCard.
struct Way {
    const char *call;
    adv::Entry at;
    DDStatus (*run)();
};
DDStatus Enum() {
    uint32_t mask = 0;
    return DDEnumSDDrive(&mask);
}
DDStatus InitAndClose() {
    uint32_t h = 0;
    DDStatus s = DDInit(&h, kDrive);
    return s == DD_OK ? DDFini(h) : s;
}
DDStatus Check() { return DDChkSDCard(kDrive, 0); }
const Way kWays[] = {{"DDEnumSDDrive", adv::kSysDrive, Enum},
                     {"DDInit", adv::kSysDrive, InitAndClose},
                     {"DDChkSDCard", adv::kChkSDCard, Check}};

TEST_F(StopWhileBusy, PluginCannotStopTheLibraryFromInsideACall) {
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.call);
        DDStatus nested = 0xFFFFFFFF;
        ForgetDrives();
        HookAt(way.at, [](uint32_t, void *ctx) { *static_cast<DDStatus *>(ctx) = DDSysFini(); }, &nested);
        EXPECT_DD(DD_OK, way.run());
        ctl->hookAt = 0;
        EXPECT_DD(DD_ERR_HANDLES_OPEN, nested) << "DDSysFini from plug-in code inside " << way.call;
        uint32_t mask = 0;
        EXPECT_DD(DD_OK, DDEnumSDDrive(&mask)) << "the library must still be started";
        EXPECT_EQ(1u << kDrive, mask);
    }
}

TEST_F(StopWhileBusy, StopFromAnotherThreadWaitsForACallUnderWay) {
    struct Inside {
        std::atomic<int> entered{0};
    } inside;
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.call);
        inside.entered = 0;
        ForgetDrives();
        HookAt(way.at, [](uint32_t, void *ctx) {
            static_cast<Inside *>(ctx)->entered = 1;
            vtf::SleepMs(300);
        }, &inside);
        DDStatus result = 0xFFFFFFFF;
        std::thread caller([&] { result = way.run(); });
        while (!inside.entered) vtf::SleepMs(1);
        const uint64_t t0 = vtf::NowMs();
        const DDStatus stop = DDSysFini();
        const uint64_t waited = vtf::NowMs() - t0;
        caller.join();
        ctl->hookAt = 0;
        // DDInit ends with a handle open, then closes it: the stop either
        // waited for all of it or saw the handle.
        EXPECT_TRUE(stop == DD_OK || stop == DD_ERR_HANDLES_OPEN) << StatusName(stop);
        if (stop == DD_OK) {
            EXPECT_GE(waited + 50, 300u) << "the stop did not wait for the call under way";
            EXPECT_DD(DD_OK, result);
            ASSERT_DD(DD_OK, DDSysInit());
        } else {
            EXPECT_DD(DD_OK, result);
        }
    }
}

} // namespace
} // namespace vtt
