// The control block of the test plug-in: how a test sets what the plug-in
// answers and reads what reached it.
//
// The test plug-in (test_plugin.cpp) is built in several variants that differ
// only in which entry points they export (see tests/plugins/CMakeLists.txt):
//   full       every entry point of the plug-in contract
//   noopt      no DDChangeSA, DDLockDrive, DDUnlockDrive, DDErase,
//              DDSecureErase, DDIOControl (keeps DDSysFini)
//   nosysfini  everything but DDSysFini
//   nofini     everything but DDFini, a mandatory entry
//   bare       only the mandatory entries (noopt without DDSysFini)
// and SDFAULT, the full variant that starts with the fault tests' preset
// (see test_plugin.cpp). Every variant also exports TestPluginControl(), which
// returns the block of the loaded instance. A test that loads the same
// plug-in file the library loaded (LoadLibrary/dlopen on the same path) gets
// the same instance, so it can configure it before or after DDSysInit and
// read it afterwards; see tests/support/test_plugin.h for the wrapper that
// does this.
//
// Besides plain answers the block holds the adversary's options, for the
// fuzz target and the tests of plug-in code that misbehaves: a DDInit that
// calls the library's DDInit from inside, and a hook that runs the host's
// code inside any entry point (to call back into the library, block or
// throw).
//
// All fields are atomics: plug-in entries may run on several threads at once
// (DDSysDrive during concurrent surveys, card operations from many threads).
// Answers are read by each call at the moment it runs; records are written
// arguments first, then the call count, so a reader that sees a count also
// sees that call's arguments (unless a later call has overwritten them).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/plugin_entries.h"
#include "vantrell_plugin.h"

namespace tp {

// Entry points in the library's lookup order (kDDSysInit, kDDSysFini, ...);
// indexes into the arrays below.
enum Entry : uint32_t {
#define TP_ENTRY(name, type, mandatory) k##name,
    VT_PLUGIN_ENTRIES(TP_ENTRY)
#undef TP_ENTRY
    kEntryCount
};

constexpr uint32_t kMaxArgs = 12;         // DDIdentify: 11 pass-through + h
constexpr uint32_t kSysDriveIndexes = 26; // DDSysDrive is asked for 0 to 25
// What DDInit leaves in the cell unless told otherwise.
constexpr uint32_t kDefaultPluginHandle = 0x7E570000u;

using LibraryInitFn = DDStatus(DD_CALL *)(uint32_t *cell, uint32_t drive);
using HookFn = void (*)(uint32_t entry, void *ctx);

struct ControlBlock {
    // ---- Answers (set by the test) ----------------------------------------
    // Result of each entry. For DDSysDrive see sysDriveResult instead.
    std::atomic<uint32_t> result[kEntryCount]{};

    // DDSysDrive(index, cell): returns sysDriveResult[index]; writes
    // sysDriveCell[index] into the cell unless sysDriveLeaveCell[index] is
    // set. All zero by default: index 0 answers 0 with cell 0, i.e. the
    // plug-in serves no drive. vtt::TestPlugin::ServeDrives() sets the usual case.
    std::atomic<uint32_t> sysDriveResult[kSysDriveIndexes]{};
    std::atomic<uint32_t> sysDriveCell[kSysDriveIndexes]{};
    std::atomic<uint32_t> sysDriveLeaveCell[kSysDriveIndexes]{};
    // Two answer sets taken in turn, one per survey: while sysDriveAlternate
    // is set, every call for index 0 starts a survey that takes the next set
    // (sysDriveCell, then sysDriveAltCell, then sysDriveCell ...), and the
    // calling thread keeps it for its later indexes, so that surveys running
    // at once on several threads each see one whole set.
    std::atomic<uint32_t> sysDriveAlternate{0};
    std::atomic<uint32_t> sysDriveAltCell[kSysDriveIndexes]{};
    // Milliseconds every DDSysDrive call sleeps first, to make surveys
    // overlap.
    std::atomic<uint32_t> sysDriveDelayMs{0};

    // DDInit(cell, drive): returns result[kDDInit]; writes initHandle into
    // the cell unless initLeaveCell is set (then the cell keeps the drive
    // parameter the library put there). With initHandlePerOpen set it
    // writes a new handle for every call instead, the drive number in the
    // high half and a running count in the low half.
    std::atomic<uint32_t> initHandle{kDefaultPluginHandle};
    std::atomic<uint32_t> initLeaveCell{0};
    std::atomic<uint32_t> initHandlePerOpen{0};

    // Re-entry: while reenterArmed is set and reenterDrive is not 0, the
    // next DDInit first calls libraryInit(&c, reenterDrive) from inside,
    // once (it clears reenterArmed), and records what that answered. The
    // host gives the library's DDInit: the plug-in's own has the same name.
    std::atomic<uint32_t> reenterDrive{0};
    std::atomic<uint32_t> reenterArmed{0};
    std::atomic<LibraryInitFn> libraryInit{nullptr};

    // The hook: while hookAt is entry + 1, that entry calls hook(entry,
    // hookCtx) on entry, before it answers, so the host's code runs inside
    // the plug-in. 0 turns it off.
    std::atomic<uint32_t> hookAt{0};
    std::atomic<HookFn> hook{nullptr};
    std::atomic<void *> hookCtx{nullptr};

    // Card check: with cardCheck set, every card operation whose first
    // argument is a vtf::CardCheck (tests/fault/support/card_check.h) checks
    // the caller against the drive's lock holder and the plug-in handle
    // against the drive, and records a violation there.
    std::atomic<uint32_t> cardCheck{0};

    // ---- Record (written by the plug-in) ----------------------------------
    // Calls of each entry since load (or the last Reset).
    std::atomic<uint32_t> calls[kEntryCount]{};
    // Arguments of each entry's last call, in order, as uintptr_t (pointers
    // and 32-bit values alike); lastArgc is how many were recorded.
    //   DDInit: cell pointer, drive      DDSysDrive: index, cell pointer
    //   DDChkSDCard: drive, arg          others: pass-through args..., h
    std::atomic<uintptr_t> lastArgs[kEntryCount][kMaxArgs]{};
    std::atomic<uint32_t> lastArgc[kEntryCount]{};
    // The entry of the last call other than DDSysDrive.
    std::atomic<uint32_t> lastEntry{kEntryCount};
    // DDInit: the cell's value on entry (the library puts the drive there).
    std::atomic<uint32_t> initCellOnEntry{0};
    // DDSysDrive calls per index.
    std::atomic<uint32_t> sysDriveCalls[kSysDriveIndexes]{};
    // Surveys started while sysDriveAlternate was set.
    std::atomic<uint32_t> sysDriveSurveys{0};
    // The nested DDInit of a re-entering DDInit: whether it ran, its answer
    // and the cell it left.
    std::atomic<uint32_t> reentered{0};
    std::atomic<uint32_t> reenterStatus{0};
    std::atomic<uint32_t> reenterCell{0};
    // initHandlePerOpen's running count.
    std::atomic<uint32_t> handlesGiven{0};

    // Default answers and options, as right after loading (SDFAULT: before
    // its preset).
    void ResetAnswers() {
        for (auto &r : result) r = 0;
        for (uint32_t i = 0; i < kSysDriveIndexes; ++i) {
            sysDriveResult[i] = 0;
            sysDriveCell[i] = 0;
            sysDriveLeaveCell[i] = 0;
            sysDriveAltCell[i] = 0;
        }
        sysDriveAlternate = 0;
        sysDriveDelayMs = 0;
        initHandle = kDefaultPluginHandle;
        initLeaveCell = 0;
        initHandlePerOpen = 0;
        reenterDrive = 0;
        reenterArmed = 0;
        libraryInit = nullptr;
        hookAt = 0;
        hook = nullptr;
        hookCtx = nullptr;
        cardCheck = 0;
    }
    // An empty record.
    void ResetRecord() {
        for (uint32_t e = 0; e < kEntryCount; ++e) {
            calls[e] = 0;
            lastArgc[e] = 0;
            for (auto &a : lastArgs[e]) a = 0;
        }
        for (auto &c : sysDriveCalls) c = 0;
        lastEntry = kEntryCount;
        initCellOnEntry = 0;
        sysDriveSurveys = 0;
        reentered = 0;
        reenterStatus = 0;
        reenterCell = 0;
        handlesGiven = 0;
    }
    // Back to the state right after loading: default answers, empty record.
    void Reset() {
        ResetAnswers();
        ResetRecord();
    }
};

// The control entry every variant exports under this name.
using ControlFn = ControlBlock *(*)();
constexpr const char kControlEntryName[] = "TestPluginControl";

} // namespace tp
