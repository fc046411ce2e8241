// The stop's side of the handle-less call guard.
#include "api/handleless_call.h"

namespace vt {

thread_local uint32_t HandlelessCall::t_depth = 0;

// Such a call may sit in a plug-in for long (or for ever): after a short
// spin the stop sleeps between looks instead of keeping a processor busy.
void WaitForHandlelessCalls() {
    for (uint32_t looks = 0; g_proc.HandlelessCalls.load(std::memory_order_seq_cst) != 0; ++looks) {
        if (looks < 64)
            os::YieldThread();
        else
            os::SleepMs(1);
    }
}

} // namespace vt
