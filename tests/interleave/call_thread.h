// A library call run on a thread of its own, which a test can park at one of
// the library's pause points (see common/pause_point.h) and let go again:
//
//   CallThread fini([] { return DDSysFini(); }, "sysfini_after_initialised_test");
//   ASSERT_TRUE(fini.Parked());      // it stopped at that point
//   ... act on another thread or in another process ...
//   EXPECT_DD(DD_ERR_NOT_INIT, fini.Result());   // lets it go and joins
//
// One thread is parked at a time; only the thread that was armed parks,
// whatever other threads pass the same point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "vantrell.h"

namespace vtt {

class CallThread {
public:
    explicit CallThread(std::function<DDStatus()> call, const char *parkAt = nullptr);
    ~CallThread();
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;

    // Waits until the thread is parked at its point; false after timeoutMs.
    bool Parked(uint32_t timeoutMs = 10000);
    void Release();
    // Waits up to timeoutMs for the call to return, without letting it go.
    bool Finished(uint32_t timeoutMs);
    // Lets the thread go, waits for the call and gives its result.
    DDStatus Result();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool finished_ = false;
    DDStatus result_ = 0xFFFFFFFFu;
    std::thread thread_;
};

} // namespace vtt
