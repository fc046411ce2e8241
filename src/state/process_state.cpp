// Per-process tables and their resets.
#include "state/process_state.h"

#include <cstring>

namespace vt {

ProcessState g_proc;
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
    }
    for (uint32_t &w : g_proc.FreeRows) w = 0;
    for (uint32_t k = 1; k < kHandleRows; ++k) MarkRowFree(k);
}

} // namespace vt
