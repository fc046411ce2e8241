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
    return g_proc.DriveModule[d].load(std::memory_order_acquire);
}

} // namespace vt
