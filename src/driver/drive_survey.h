// The drive survey: which plug-in serves which drive.
#pragma once

#include <cstdint>

#include "frame/state.h"

namespace vt {

class DriverModule;

// Asks every serving plug-in for its drives and replaces DriveMap whole.
void DriveSurvey();

// The module that serves drive d (1 to 26) according to DriveMap, or null.
// Inline: every forwarded call makes this lookup.
inline DriverModule *DriverOfDrive(uint32_t d) {
    int32_t slot = g_proc.DriveMap[d].load(std::memory_order_relaxed);
    if (slot < 0) return nullptr;
    return g_proc.DriverTbl[slot].Module.load(std::memory_order_acquire);
}

} // namespace vt
