// The steps of the driver scan and the drive survey that work on tables the
// caller passes in: the library runs them on its own tables, and a tool can
// run them on copies to show what the library does and why.
#pragma once

#include <cstdint>

#include "frame/state.h"

namespace vt {

class DriverModule;

// ---- Driver scan -----------------------------------------------------------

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

// ---- Drive survey ------------------------------------------------------------

constexpr uint32_t kSurveyIndexes = 26;

// What one answer of a plug-in did to the survey.
enum class SurveyStep : uint32_t {
    NotAsked,   // the slot's module lacks a mandatory entry point: never asked
    Skipped,    // DDSysDrive failed: go on with the next index
    EndOfList,  // it named drive 0: asked no further
    OutOfRange, // it named a drive above 26: the index is skipped
    Taken,      // it named a drive already taken: asked no further
    Claimed,    // the drive is now this slot's
};

struct SurveyEvent {
    uint32_t slot;
    uint32_t index;  // NotAsked: 0
    DDStatus result; // of DDSysDrive
    uint32_t cell;   // as the plug-in left it
    SurveyStep step;
};
using SurveyObserver = void (*)(const SurveyEvent &event, void *ctx);

// Asks every slot of `tbl` that holds a serving module, lowest slot first,
// for its drives and fills `map` (drive number -> slot, kNoSlot where none).
// Holds no lock: `tbl` is read as it stands. `observe`, when given, hears
// every answer.
void SurveyDrives(const DriverSlot (&tbl)[kDriverSlots], int32_t (&map)[kDriveCount],
                  SurveyObserver observe = nullptr, void *ctx = nullptr);

} // namespace vt
