// The driver scan: find the plug-ins in the two SDA folders and load them.
#pragma once

namespace vt {

// Fills DriverTbl. False only when the scan cannot run at all.
bool DriverScan();

} // namespace vt
