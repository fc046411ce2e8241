// Plug-in code that calls back into the library from the survey, blocks in
// an entry for good, or throws: the library answers, keeps its state sound
// and never spins a processor.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "adversary_fixture.h"

namespace vtt {
namespace {

using PluginMisbehaves = AdversaryTest;

// A DDInit from inside the plug-in's own DDSysDrive would start a survey
// inside the survey, and so on until the stack ran out.
TEST_F(PluginMisbehaves, DDInitFromInsideTheSurveyAnswersInsteadOfSurveyingAgain) {
    struct Inner {
        int calls = 0;
        DDStatus status = 0xFFFFFFFFu;
    } inner;
    ForgetDrives();
    HookAt(tp::kDDSysDrive, [](uint32_t, void *ctx) {
        auto &in = *static_cast<Inner *>(ctx);
        if (in.calls++ != 0) return;
        uint32_t h = 0;
        in.status = DDInit(&h, kDrive);
    }, &inner);
    uint32_t mask = 0;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    ctl->hookAt = 0;
    EXPECT_EQ(1u << kDrive, mask);
    EXPECT_DD(DD_ERR_NO_DRIVER, inner.status) << "the drive is not mapped until the survey ends";
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    EXPECT_DD(DD_OK, DDFini(h));
}

// A stop waiting for a call that sits in the plug-in does not keep a
// processor busy: measured as the processor time it takes while it waits.
TEST_F(PluginMisbehaves, StopWaitingForABlockedCallSleeps) {
    struct Gate {
        std::atomic<int> entered{0};
        std::atomic<int> release{0};
    } gate;
    HookAt(tp::kDDChkSDCard, [](uint32_t, void *ctx) {
        auto &g = *static_cast<Gate *>(ctx);
        g.entered = 1;
        while (!g.release) support::SleepMs(5);
    }, &gate);
    std::thread caller([] { DDChkSDCard(kDrive, 0); });
    while (!gate.entered) support::SleepMs(1);
    std::atomic<uint64_t> cpuUs{0};
    std::thread stopper([&] {
        const uint64_t before = support::ThreadCpuUs();
        EXPECT_DD(DD_OK, DDSysFini());
        cpuUs = support::ThreadCpuUs() - before;
    });
    support::SleepMs(1000);
    gate.release = 1;
    caller.join();
    stopper.join();
    ctl->hookAt = 0;
    EXPECT_LT(cpuUs.load(), 300000u) << "the stop kept a processor busy while it waited";
}

// Exceptions cross the library only where one runtime serves every module,
// as it does natively; Windows modules each carry their own.
#define SKIP_WITHOUT_SHARED_RUNTIME()                                                   \
    if (support::IsWindowsBuild()) GTEST_SKIP() << "each Windows module has a runtime of its own"

TEST_F(PluginMisbehaves, ExceptionFromThePluginsDDInitLeavesNoRowTaken) {
    SKIP_WITHOUT_SHARED_RUNTIME();
    HookAt(tp::kDDInit, [](uint32_t, void *) { throw std::runtime_error("plug-in failure"); }, nullptr);
    uint32_t h = 0;
    EXPECT_THROW(DDInit(&h, kDrive), std::runtime_error);
    ctl->hookAt = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    EXPECT_EQ(1u, h) << "the row of the call that threw was not given back";
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
}

TEST_F(PluginMisbehaves, ExceptionFromThePluginsDDSysInitEndsTheStart) {
    SKIP_WITHOUT_SHARED_RUNTIME();
    ASSERT_DD(DD_OK, DDSysFini());
    HookAt(tp::kDDSysInit, [](uint32_t, void *) { throw std::runtime_error("plug-in failure"); }, nullptr);
    EXPECT_THROW(DDSysInit(), std::runtime_error);
    ctl->hookAt = 0;
    EXPECT_DD(DD_ERR_NOT_INIT, DDSysFini()) << "the start that threw counts as started";
    EXPECT_DD(DD_OK, DDSysInit()) << "the start that threw is still under way";
}

} // namespace
} // namespace vtt
