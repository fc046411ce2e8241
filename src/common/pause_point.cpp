// The hook behind the pause points (built into the interleaving tests' copy
// of the library only).
#include "common/pause_point.h"

#include <atomic>

namespace {
std::atomic<VtPauseHook> g_hook{nullptr};
} // namespace

extern "C" DD_API void DD_CALL VtSetPauseHook(VtPauseHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

namespace vt {
void PausePoint(const char *point) {
    if (VtPauseHook hook = g_hook.load(std::memory_order_acquire)) hook(point);
}
} // namespace vt
