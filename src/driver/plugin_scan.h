// The steps of the plug-in scan, on tables the caller passes in: DDSysInit
// runs them on the library's own DriverTbl (api/start_stop.cpp), and a tool
// can run them on copies to show what the library does and why.
#pragma once

#include <cstdint>

#include "state/process_state.h"

namespace vt {

// The two folders whose SDA folders the scan searches, system first in
// importance but second in order.
struct ScanFolders {
    char System[kPathSize];
    char Current[kPathSize];
};
// False when the scan cannot run: no system directory, the library's own
// file missing from it, or no current directory.
bool GetScanFolders(ScanFolders &out);

// Calls `found` with the full path of every plug-in file in the SDA folder of
// `dir`, in the platform's search order: dir, separator, "SDA", separator,
// file name. A path that would not fit a slot's 512 bytes is skipped, since a
// truncated path would name another file.
void ForEachPluginPath(const char *dir, void (*found)(const char *path, void *ctx), void *ctx);

// The slot a plug-in found at `path` takes, with the path copied into it; -1
// when some slot already holds the same path (with or without a module) or
// no slot is free. The lowest slot without a module is taken. The caller
// guards `tbl`.
int32_t ClaimSlot(DriverSlot (&tbl)[kDriverSlots], const char *path);

} // namespace vt
