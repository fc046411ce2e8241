// CallThread and the pause hook it installs in the library.
#include "call_thread.h"

#include <chrono>
#include <cstring>

#include "common/pause_point.h"

namespace vtt {
namespace {

// The one parked thread's state, shared by the hook and the test.
std::mutex g_m;
std::condition_variable g_cv;
bool g_parked = false;
bool g_released = false;
thread_local const char *t_parkAt = nullptr;

// A parked thread that nobody lets go carries on after this long, so that a
// failing test ends instead of hanging.
constexpr auto kLongestPark = std::chrono::seconds(30);

void DD_CALL Hook(const char *point) {
    if (!t_parkAt || std::strcmp(point, t_parkAt) != 0) return;
    t_parkAt = nullptr; // parks once
    std::unique_lock<std::mutex> lock(g_m);
    g_parked = true;
    g_cv.notify_all();
    g_cv.wait_for(lock, kLongestPark, [] { return g_released; });
}

} // namespace

CallThread::CallThread(std::function<DDStatus()> call, const char *parkAt) {
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_parked = false;
        g_released = false;
    }
    VtSetPauseHook(Hook);
    thread_ = std::thread([this, call = std::move(call), parkAt] {
        t_parkAt = parkAt;
        const DDStatus s = call();
        t_parkAt = nullptr;
        std::lock_guard<std::mutex> lock(m_);
        result_ = s;
        finished_ = true;
        cv_.notify_all();
    });
}

CallThread::~CallThread() {
    Release();
    if (thread_.joinable()) thread_.join();
}

bool CallThread::Parked(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(g_m);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_parked; });
}

void CallThread::Release() {
    std::lock_guard<std::mutex> lock(g_m);
    g_released = true;
    g_cv.notify_all();
}

bool CallThread::Finished(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
}

DDStatus CallThread::Result() {
    Release();
    if (thread_.joinable()) thread_.join();
    return result_;
}

} // namespace vtt
