// The script and record of the SDADV plug-ins, shared by the plug-in and
// the fuzz target. The target writes the script before each call; the
// plug-in answers from it and records what it received.
#pragma once

#include <cstdint>

#include "driver/plugin_entries.h"
#include "vantrell_types.h"

namespace adv {

// Entry points, in the library's lookup order: kDDSysInit, kDDSysFini, ...
enum Entry : uint32_t {
#define ADV_ENTRY(name, type, mandatory) k##name,
    VT_PLUGIN_ENTRIES(ADV_ENTRY)
#undef ADV_ENTRY
    kEntryCount
};

constexpr uint32_t kIndexes = 26; // DDSysDrive is asked for 0 to 25
constexpr uint32_t kMaxArgs = 12;

struct Script {
    // DDSysDrive(i, cell): answers result[i]; writes cell[i] unless leave[i].
    uint32_t sysDriveResult[kIndexes];
    uint32_t sysDriveCell[kIndexes];
    uint8_t sysDriveLeave[kIndexes];
    // DDInit(cell, drive): answers result[kDDInit]; on success writes
    // initHandle unless initLeave. With reenterDrive non-zero it first calls
    // the library's DDInit(&c, reenterDrive) once, from inside.
    uint32_t initHandle;
    uint8_t initLeave;
    uint32_t reenterDrive;
    // Every other entry answers result[entry].
    uint32_t result[kEntryCount];
};

struct Record {
    uint32_t calls[kEntryCount];
    uint32_t lastEntry; // of the last call other than DDSysDrive
    uint32_t lastArgc;
    uintptr_t lastArgs[kMaxArgs];
    uint32_t initCellOnEntry;
    // The nested DDInit of a re-entering DDInit.
    uint32_t reentered;
    uint32_t reenterStatus;
    uint32_t reenterCell;
};

struct Control {
    Script script;
    Record record;
    uint32_t reenterArmed; // cleared by the plug-in when it re-enters
    // The library's DDInit, given by the fuzz target: the plug-in's own
    // DDInit has the same name.
    uint32_t (DD_CALL *libraryInit)(uint32_t *cell, uint32_t drive);
    // When hookAt is entry + 1, that entry calls hook(entry, hookCtx) on
    // entry, before it answers: the host's code runs inside the plug-in.
    uint32_t hookAt;
    void (*hook)(uint32_t entry, void *ctx);
    void *hookCtx;
};

using ControlFn = Control *(*)();
constexpr const char kControlName[] = "AdversaryControl";

} // namespace adv
