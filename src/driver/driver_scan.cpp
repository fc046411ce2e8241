// Finds SD* plug-ins in the SDA folder of the current directory, then of the
// system directory, and loads each into the lowest free slot of DriverTbl.
#include "driver/driver_scan.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "driver/driver_module.h"
#include "frame/state.h"

namespace vt {
namespace {

struct PassContext {
    const char *dir;
};

// Takes one file the search returned. A path that would not fit the slot's
// 512 bytes is skipped: a truncated path would name another file.
void AddPlugin(const char *name, void *ctx) {
    const char *dir = static_cast<PassContext *>(ctx)->dir;
    char path[kPathSize];
    int n = std::snprintf(path, sizeof path, "%s%cSDA%c%s", dir, os::kDirSep,
                          os::kDirSep, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;

    ProcessLockHold hold;
    for (const DriverSlot &slot : g_proc.DriverTbl)
        if (os::PathsEqual(slot.Path, path)) return;
    for (DriverSlot &slot : g_proc.DriverTbl) {
        if (slot.Module.load(std::memory_order_relaxed)) continue;
        std::memcpy(slot.Path, path, static_cast<size_t>(n) + 1);
        // The plug-in's DDSysInit runs here, under ProcessLock.
        DriverModule *module = new (std::nothrow) DriverModule(path);
        slot.Module.store(module, std::memory_order_release);
        return;
    }
}

void ScanPass(const char *dir) {
    char sda[kPathSize];
    int n = std::snprintf(sda, sizeof sda, "%s%cSDA", dir, os::kDirSep);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sda) return;
    PassContext ctx{dir};
    os::ListPluginFiles(sda, AddPlugin, &ctx);
}

} // namespace

bool DriverScan() {
    char systemDir[kPathSize], currentDir[kPathSize];
    if (!os::SystemDirectory(systemDir, sizeof systemDir)) return false;
    if (!os::OwnLibraryPresent(systemDir)) return false;
    if (!os::CurrentDirectory(currentDir, sizeof currentDir)) return false;
    ScanPass(currentDir);
    ScanPass(systemDir);
    return true;
}

} // namespace vt
