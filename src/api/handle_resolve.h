// Handle resolution: handle -> row -> drive -> DriveMap -> DriverModule.
#pragma once

#include <cstdint>

#include "api/survey.h"
#include "state/process_state.h"

namespace vt {

struct ResolvedHandle {
    uint32_t drive;
    uint32_t driverHandle;
    const DriverModule *module;
};

// The row's drive, or 0 when the handle is out of range or not open.
inline uint32_t DriveOfHandle(uint32_t handle) {
    if (handle >= kHandleRows) return 0;
    return g_proc.HandleTbl[handle].Drive.load(std::memory_order_acquire);
}

// False (DD_ERR_BAD_HANDLE) when the handle is out of range, not open, or
// its drive has no driver. The driver is looked up afresh on every call.
inline bool ResolveHandle(uint32_t handle, ResolvedHandle &out) {
    uint32_t drive = DriveOfHandle(handle);
    if (drive == 0) return false;
    const DriverModule *module = DriverOfDrive(drive);
    if (!module) return false;
    out.drive = drive;
    out.driverHandle = g_proc.HandleTbl[handle].DriverHandle.load(std::memory_order_relaxed);
    out.module = module;
    return true;
}

} // namespace vt
