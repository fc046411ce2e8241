// The plug-in scan steps shared by the library and by tools.
#include "driver/plugin_scan.h"

#include <cstdio>
#include <cstring>

#include "driver/driver_module.h"

namespace vt {

// Turns folders into plug-in paths and paths into table slots, loading nothing itself. The two
// folders are found first; each is then listed, and BuildPath joins a name to its folder and hands
// a path that fits to the caller's callback, which can claim a slot for it.
bool GetScanFolders(ScanFolders &out) {
    if (!os::SystemDirectory(out.System, sizeof out.System)) return false;
    if (!os::OwnLibraryPresent(out.System)) return false;
    return os::CurrentDirectory(out.Current, sizeof out.Current);
}

namespace {
struct PathSink {
    const char *dir;
    void (*found)(const char *path, void *ctx);
    void *ctx;
};

void BuildPath(const char *name, void *ctx) {
    const PathSink &sink = *static_cast<PathSink *>(ctx);
    char path[kPathSize];
    int n = std::snprintf(path, sizeof path, "%s%cSDA%c%s", sink.dir, os::kDirSep, os::kDirSep,
                          name);
    // snprintf returns the length it needed without the NUL: 511 fits the 512 bytes, 512 is
    // already cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
    sink.found(path, sink.ctx);
}
} // namespace

void ForEachPluginPath(const char *dir, void (*found)(const char *path, void *ctx), void *ctx) {
    char sda[kPathSize];
    int n = std::snprintf(sda, sizeof sda, "%s%cSDA", dir, os::kDirSep);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sda) return;
    PathSink sink{dir, found, ctx};
    os::ListPluginFiles(sda, BuildPath, &sink);
}

int32_t ClaimSlot(DriverSlot (&tbl)[kDriverSlots], const char *path) {
    // Every stored path counts, also that of a slot whose module could not
    // be allocated.
    for (const DriverSlot &slot : tbl)
        if (slot.Path[0] != '\0' && os::PathsEqual(slot.Path, path)) return -1;
    // Module stays null here, so the caller must store one before the next claim: otherwise a
    // claim for another path takes this slot again and overwrites its path.
    for (uint32_t s = 0; s < kDriverSlots; ++s) {
        if (tbl[s].Module.load(std::memory_order_relaxed)) continue;
        std::strncpy(tbl[s].Path, path, kPathSize - 1);
        tbl[s].Path[kPathSize - 1] = '\0';
        return static_cast<int32_t>(s);
    }
    return -1;
}

} // namespace vt
