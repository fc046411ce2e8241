// The guard that keeps a stop from unloading plug-ins under a call that
// reaches them without an open handle: the survey of DDEnumSDDrive and
// DDInit, DDChkSDCard, and DDInit until its row is taken. Such a call
// leaves no trace in HandleTbl, so DDSysFini counts them instead (see
// HandlelessCalls and Stopping in state/process_state.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pause_point.h"
#include "state/process_state.h"

namespace vt {

// Taken first; it pairs with DDSysFini as the note on HandlelessCalls says,
// so that every call the stop does not wait for sees Stopping and is
// refused like a call to a stopped library.
class HandlelessCall {
public:
    HandlelessCall() {
        g_proc.HandlelessCalls.fetch_add(1, std::memory_order_seq_cst);
        VT_PAUSE_POINT(handleless_call_after_count);
        ++t_depth;
    }
    // No DDSysFini under way, and the initialisation guard. Stopping is read
    // first: a 0 that a finished DDSysFini wrote comes with its Initialised
    // 0, so a call whose two reads straddle a whole stop is still refused.
    bool Admitted() const {
        return g_proc.Stopping.load(std::memory_order_seq_cst) == 0 && InitGuardPasses();
    }
    ~HandlelessCall() {
        --t_depth;
        g_proc.HandlelessCalls.fetch_sub(1, std::memory_order_release);
    }
    HandlelessCall(const HandlelessCall &) = delete;
    HandlelessCall &operator=(const HandlelessCall &) = delete;
    // Whether the calling thread is inside one: plug-in code calling back.
    static bool InsideOne() { return t_depth != 0; }

private:
    static thread_local uint32_t t_depth;
};

// The stop's side: waits until no such call is under way. Called after
// Stopping is set, so that no new one is admitted meanwhile.
void WaitForHandlelessCalls();

} // namespace vt
