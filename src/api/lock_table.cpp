// The drive-lock table's work outside the exports: the liveness question,
// the release at detach and the wipe of a first start.
#include "api/lock_table.h"

#include "msect/msect.h"

namespace vt {

bool HolderStillCounts(uint32_t holder) {
    return holder == g_proc.ProcID || os::ProcessAlive(holder);
}

void ReleaseLocksOfThisProcess() {
    MSectHold hold(g_proc.ExHandleSect);
    if (!hold.Held()) return;
    for (ExHandleEntry &e : Shared().ExHandleTbl) {
        if (Shared32(e.ProcID).load(std::memory_order_relaxed) == g_proc.ProcID &&
            Shared32(e.State).load(std::memory_order_relaxed) == 1)
            FreeEntry(e);
    }
}

void WipeLockTable() {
    for (ExHandleEntry &e : Shared().ExHandleTbl) FreeEntry(e);
}

} // namespace vt
