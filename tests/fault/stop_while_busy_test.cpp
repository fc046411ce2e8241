// Stopping the library while a call that reaches a plug-in without a handle
// (the survey of DDEnumSDDrive and DDInit, DDChkSDCard) is under way: from
// plug-in code inside that call, or from another thread. The plug-ins must
// not be stopped and unloaded under the call.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "adversary_fixture.h"
#include "shared_view.h"

namespace vtt {
namespace {

using StopWhileBusy = AdversaryTest;

// The three ways in: DDEnumSDDrive and DDInit on an unsurveyed drive reach
// DDSysDrive, DDChkSDCard reaches the plug-in's DDChkSDCard.
struct Way {
    const char *call;
    tp::Entry at;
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
const Way kWays[] = {{"DDEnumSDDrive", tp::kDDSysDrive, Enum},
                     {"DDInit", tp::kDDSysDrive, InitAndClose},
                     {"DDChkSDCard", tp::kDDChkSDCard, Check}};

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
            support::SleepMs(300);
        }, &inside);
        DDStatus result = 0xFFFFFFFF;
        std::thread caller([&] { result = way.run(); });
        while (!inside.entered) support::SleepMs(1);
        const uint64_t t0 = support::NowMs();
        const DDStatus stop = DDSysFini();
        const uint64_t waited = support::NowMs() - t0;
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

// Threads that start, stop, survey, check the card and open handles all at
// once, twice as many as the machine has processors: every answer is one
// the rules allow at some moment, a thread that holds a handle keeps the
// library started (its DDFini and its card operation must work), and
// SysInitCount ends up counting this process exactly when it is started.
TEST_F(StopWhileBusy, StartAndStopStormBesideOtherCalls) {
    const int threads = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    constexpr uint64_t kRunMs = 1500;
    enum Call { kSysInit, kSysFini, kEnum, kCheck, kInit, kGetMID, kFini, kCalls };
    static const char *const kCallNames[kCalls] = {"DDSysInit", "DDSysFini", "DDEnumSDDrive", "DDChkSDCard",
                                                   "DDInit", "DDGetMID", "DDFini"};
    SharedView shared;
    ASSERT_TRUE(shared.Found());
    // Processes other than this one that left their start counted.
    const uint32_t others = shared.SysInitCount() - 1;
    std::atomic<int> bad{0};
    std::mutex tallyLock;
    std::map<std::pair<int, DDStatus>, uint64_t> tally;
    auto worker = [&](int seed) {
        std::map<std::pair<int, DDStatus>, uint64_t> mine;
        auto answer = [&](Call call, DDStatus s, bool allowed) {
            ++mine[{call, s}];
            if (!allowed && bad++ < 10) ADD_FAILURE() << kCallNames[call] << " answered " << StatusName(s);
        };
        uint32_t x = 2463534242u + seed;
        const uint64_t end = support::NowMs() + kRunMs;
        while (support::NowMs() < end) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            uint32_t mask = 0, h = 0;
            switch (x % 6) {
            case 0: {
                const DDStatus s = DDSysInit();
                answer(kSysInit, s, s == DD_OK || s == DD_ERR_ALREADY_INIT);
                break;
            }
            case 1: {
                const DDStatus s = DDSysFini();
                answer(kSysFini, s, s == DD_OK || s == DD_ERR_NOT_INIT || s == DD_ERR_HANDLES_OPEN);
                break;
            }
            case 2: {
                const DDStatus s = DDEnumSDDrive(&mask);
                answer(kEnum, s, (s == DD_OK && mask == 1u << kDrive) || s == DD_ERR_NOT_INIT);
                break;
            }
            case 3: {
                const DDStatus s = DDChkSDCard(kDrive, 0);
                answer(kCheck, s, s == DD_OK || s == DD_ERR_NOT_INIT);
                break;
            }
            default: {
                const DDStatus s = DDInit(&h, kDrive);
                answer(kInit, s, s == DD_OK || s == DD_ERR_NOT_INIT);
                if (s != DD_OK) break;
                // An open handle keeps the library started.
                const DDStatus c = DDGetMID(1, 1, h);
                answer(kGetMID, c, c == DD_OK);
                const DDStatus f = DDFini(h);
                answer(kFini, f, f == DD_OK);
                break;
            }
            }
        }
        std::lock_guard<std::mutex> hold(tallyLock);
        for (const auto &[key, n] : mine) tally[key] += n;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    for (std::thread &th : pool) th.join();

    std::printf("storm of %d threads, answers:\n", threads);
    for (const auto &[key, n] : tally)
        std::printf("  %-14s %-22s %llu\n", kCallNames[key.first], StatusName(key.second).c_str(),
                    static_cast<unsigned long long>(n));
    EXPECT_EQ(0, bad.load());
    EXPECT_LT(0u, (tally[{kSysFini, DD_OK}])) << "the library was never stopped: the case did not run";

    const uint32_t counted = shared.SysInitCount();
    const DDStatus s = DDSysInit();
    ASSERT_TRUE(s == DD_OK || s == DD_ERR_ALREADY_INIT) << StatusName(s);
    EXPECT_EQ(others + (s == DD_ERR_ALREADY_INIT ? 1u : 0u), counted)
        << "SysInitCount after the storm does not count this process's start exactly";
    EXPECT_EQ(others + 1, shared.SysInitCount());
}

} // namespace
} // namespace vtt
