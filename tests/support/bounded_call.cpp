// RunBounded: the call on its own thread, the caller waiting with a limit.
#include "bounded_call.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vtt {

void RunBounded(uint32_t limitMs, const char *notTakenOver, const std::function<void()> &call) {
    // Shared with the thread, which may outlive this frame only as far as
    // the program's end.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    std::thread worker([state, &call] {
        call();
        std::lock_guard<std::mutex> lock(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    bool done;
    {
        std::unique_lock<std::mutex> lock(state->m);
        done = state->cv.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return state->done; });
    }
    if (done) {
        worker.join();
        return;
    }
    worker.detach();
    std::fprintf(stderr, "\nstuck for %u ms: %s; ending the program (later calls would wait behind it)\n",
                 static_cast<unsigned>(limitMs), notTakenOver);
    if (::testing::UnitTest::GetInstance()->current_test_info())
        ADD_FAILURE() << "stuck for " << limitMs << " ms: " << notTakenOver
                      << "; the program ends here, as later calls would wait behind it";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace vtt
