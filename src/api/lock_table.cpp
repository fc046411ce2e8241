// The writes to the drive-lock table and the decisions behind them.
#include "api/lock_table.h"

#include "msect/msect.h"

namespace vt {

namespace {

// Writes {ProcID, handle, 1} in the order ReadLock relies on.
void TakeEntry(ExHandleEntry &e, uint32_t handle) {
    Shared32(e.ProcID).store(g_proc.ProcID, std::memory_order_release);
    Shared32(e.Handle).store(handle, std::memory_order_release);
    Shared32(e.State).store(1, std::memory_order_release);
}

// The order of an unlock, which ReadLock relies on.
void FreeEntry(ExHandleEntry &e) {
    Shared32(e.Handle).store(kFreeDriverHandle, std::memory_order_release);
    Shared32(e.State).store(0, std::memory_order_release);
    Shared32(e.ProcID).store(0, std::memory_order_release);
}

} // namespace

bool HolderStillCounts(uint32_t holder) {
    return holder == g_proc.ProcID || os::ProcessAlive(holder);
}

DDStatus LockEntry(uint32_t handle, uint32_t drive) {
    MSectHold hold(g_proc.ExHandleSect);
    const LockView view = ReadLock(handle, g_proc.ProcID, drive);
    // A dead holder's lock is taken over like a free one.
    const bool free = view.state == Lock::Free ||
                      (view.state == Lock::Other && !HolderStillCounts(view.holder));
    if (!free) return DD_ERR_ALREADY_LOCKED;
    TakeEntry(Shared().ExHandleTbl[drive], handle);
    return DD_OK;
}

DDStatus UnlockEntry(uint32_t handle, uint32_t drive) {
    MSectHold hold(g_proc.ExHandleSect);
    if (LockState(handle, g_proc.ProcID, drive) != Lock::ThisHandle) return DD_ERR_NOT_LOCKED;
    FreeEntry(Shared().ExHandleTbl[drive]);
    return DD_OK;
}

void ReleaseLocksOfThisProcess() {
    MSectHold hold(g_proc.ExHandleSect);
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
