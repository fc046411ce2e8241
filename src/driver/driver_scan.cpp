// Finds SD* plug-ins in the SDA folder of the current directory, then of the
// system directory, and loads each into the lowest free slot of DriverTbl.
#include "driver/driver_scan.h"

#include <new>

#include "driver/discovery.h"
#include "driver/driver_module.h"
#include "frame/state.h"

namespace vt {
namespace {

// Takes one file the search returned.
void AddPlugin(const char *path, void *) {
    ProcessLockHold hold;
    const int32_t s = ClaimSlot(g_proc.DriverTbl, path);
    if (s < 0) return;
    // The plug-in's DDSysInit runs here, under ProcessLock.
    DriverModule *module = new (std::nothrow) DriverModule(path);
    g_proc.DriverTbl[s].Module.store(module, std::memory_order_release);
}

} // namespace

bool DriverScan() {
    ScanFolders folders;
    if (!GetScanFolders(folders)) return false;
    ForEachPluginPath(folders.Current, AddPlugin, nullptr);
    ForEachPluginPath(folders.System, AddPlugin, nullptr);
    return true;
}

} // namespace vt
