// The drive survey: which plug-in serves which drive. The algorithm
// (SurveyDrives) works on tables the caller passes in and is inline here,
// so that a tool runs the library's own steps on copies; the library's
// survey over its own tables and DDEnumSDDrive are in survey.cpp.
#pragma once

#include <cstdint>

#include "driver/driver_module.h"
#include "state/process_state.h"

namespace vt {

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

// One plug-in's turn: asks `sysDrive` for its drives, index 0 first, and
// claims those still free in `map` for slot `s`. `tell` hears every answer.
template <typename SysDrive, typename Tell>
inline void SurveyPlugin(uint32_t s, SysDrive sysDrive, int32_t (&map)[kDriveCount], Tell &&tell) {
    for (uint32_t i = 0; i < kSurveyIndexes; ++i) {
        // Cleared first, so that a plug-in that answers 0 without writing
        // the cell ends its list instead of repeating an older answer.
        uint32_t cell = 0;
        const DDStatus r = sysDrive(i, &cell);
        if (r != 0) {
            tell(s, i, r, cell, SurveyStep::Skipped);
            continue;
        }
        const uint32_t d = cell & 0xFFFFu;
        if (d == 0) {
            tell(s, i, r, cell, SurveyStep::EndOfList);
            break;
        }
        if (d >= kDriveCount) { // no such drive: skip the index
            tell(s, i, r, cell, SurveyStep::OutOfRange);
            continue;
        }
        if (map[d] != kNoSlot) {
            tell(s, i, r, cell, SurveyStep::Taken);
            break;
        }
        map[d] = static_cast<int32_t>(s);
        tell(s, i, r, cell, SurveyStep::Claimed);
    }
}

// Asks every slot of `tbl` that holds a serving module, lowest slot first,
// for its drives and fills `map` (drive number -> slot, kNoSlot where none).
// Holds no lock: `tbl` is read as it stands. `observe`, when given, hears
// every answer.
inline void SurveyDrives(const DriverSlot (&tbl)[kDriverSlots], int32_t (&map)[kDriveCount],
                         SurveyObserver observe = nullptr, void *ctx = nullptr) {
    for (int32_t &entry : map) entry = kNoSlot;
    auto tell = [&](uint32_t s, uint32_t i, DDStatus r, uint32_t cell, SurveyStep step) {
        if (observe) observe(SurveyEvent{s, i, r, cell, step}, ctx);
    };

    for (uint32_t s = 0; s < kDriverSlots; ++s) {
        const DriverModule *module = tbl[s].Module.load(std::memory_order_acquire);
        if (!module) continue;
        if (!module->Serves()) {
            tell(s, 0, DD_OK, 0, SurveyStep::NotAsked);
            continue;
        }
        SurveyPlugin(s, [module](uint32_t i, uint32_t *cell) { return module->SysDrive(i, cell); },
                     map, tell);
    }
}

// The same survey over a list of the serving slots' entry points, lowest
// slot first (the library's SurveyList): the same turns in the same order,
// without a look at the slots that hold no serving module.
inline void SurveyServing(const SurveyEntry *list, uint32_t count, int32_t (&map)[kDriveCount]) {
    for (int32_t &entry : map) entry = kNoSlot;
    for (uint32_t k = 0; k < count; ++k)
        SurveyPlugin(list[k].Slot, list[k].SysDrive, map,
                     [](uint32_t, uint32_t, DDStatus, uint32_t, SurveyStep) {});
}

// Fills SurveyList from DriverTbl, at a start once the scan is done; empties
// it at a stop, before the plug-ins are unloaded. Under ProcessLock.
void BuildSurveyList();
void ClearSurveyList();

// Asks every serving plug-in for its drives and replaces DriveMap whole.
void DriveSurvey();

// The module that serves drive d (1 to 26) according to DriveMap, or null.
// Inline: every forwarded call makes this lookup.
inline DriverModule *DriverOfDrive(uint32_t d) {
    return g_proc.DriveModule[d].load(std::memory_order_acquire);
}

} // namespace vt
