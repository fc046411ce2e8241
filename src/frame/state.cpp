// Per-process tables and their resets.
#include "frame/state.h"

#include <cstring>

namespace vt {

ProcessState g_proc;
thread_local uint32_t HandlelessCall::t_depth = 0;

bool HolderStillCounts(uint32_t holder) {
    return holder == g_proc.ProcID || os::ProcessAlive(holder);
}

void ResetDriverTbl() {
    ProcessLockHold hold;
    // A path is stored zero-filled (strncpy) and wiped whole, so a slot
    // whose path starts with NUL is all zeros already: only used slots are
    // wiped, not 64 KB on every start.
    for (DriverSlot &slot : g_proc.DriverTbl) {
        if (slot.Path[0] != '\0') std::memset(slot.Path, 0, sizeof slot.Path);
        slot.Module.store(nullptr, std::memory_order_release);
    }
}

void ResetDriveMap() {
    ProcessLockHold hold;
    for (uint32_t d = 0; d < kDriveCount; ++d) {
        g_proc.DriveMap[d].store(kNoSlot, std::memory_order_relaxed);
        g_proc.DriveModule[d].store(nullptr, std::memory_order_relaxed);
    }
}

void ResetHandleTbl() {
    ProcessLockHold hold;
    for (uint32_t k = 0; k < kHandleRows; ++k) {
        HandleRow &row = g_proc.HandleTbl[k];
        row.Index.store(k, std::memory_order_relaxed);
        row.Drive.store(0, std::memory_order_relaxed);
        row.DriverHandle.store(kFreeDriverHandle, std::memory_order_relaxed);
        g_proc.Reserved[k] = false;
    }
}

// The order of an unlock, which ReadLock relies on.
void ResetExHandleEntry(ExHandleEntry &e) {
    Shared32(e.Handle).store(kFreeDriverHandle, std::memory_order_seq_cst);
    Shared32(e.State).store(0, std::memory_order_seq_cst);
    Shared32(e.ProcID).store(0, std::memory_order_seq_cst);
}

void ResetExHandleTbl() {
    for (ExHandleEntry &e : Shared().ExHandleTbl) ResetExHandleEntry(e);
}

} // namespace vt
