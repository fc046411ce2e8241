// The drive survey: which plug-in serves which drive.
#pragma once

#include <cstdint>

namespace vt {

class DriverModule;

// Asks every serving plug-in for its drives and replaces DriveMap whole.
void DriveSurvey();

// The module that serves drive d (1 to 26) according to DriveMap, or null.
DriverModule *DriverOfDrive(uint32_t d);

} // namespace vt
