// What the application side of a fault test and the SDFAULT plug-in (the
// test plug-in with its fault preset, tests/plugins/test_plugin.cpp) share
// to check, at the plug-in, that a card operation came from the drive's lock
// holder or found the drive free.
//
// The application keeps, for each drive, a holder word in shared memory:
// the owner tag of the (process, handle) that holds the drive's lock, 0 when
// none, in the low half, and a change count in the high half. It sets the
// word only after DDLockDrive succeeded and clears it before DDUnlockDrive,
// so the word never names a holder the library does not have. A card
// operation passes a CardCheck as its first argument, with the word as it
// read it before the call: if the word is unchanged when the plug-in is
// reached and names someone else, that holder held the lock through the
// library's whole lock test, and the call should never have got here.
#pragma once

#include <atomic>
#include <cstdint>

namespace vtf {

constexpr uint32_t kCardCheckMagic = 0x43484B31; // "CHK1"
// SDFAULT serves drives 1 to kFaultDrives.
constexpr uint32_t kFaultDrives = 8;
// Tables indexed by drive number 0 to 26.
constexpr uint32_t kDriveNumbers = 27;

inline uint32_t HolderOwner(uint64_t word) { return static_cast<uint32_t>(word); }
inline uint64_t HolderWord(uint64_t old, uint32_t owner) {
    return ((old >> 32) + 1) << 32 | owner;
}

struct Violations {
    uint32_t count; // atomic
    uint32_t drive; // details of the last one, for the report
    uint32_t owner;
    uint32_t caller;
    uint32_t kind; // 1: holder not the caller; 2: wrong plug-in handle
};

struct CardCheck {
    uint32_t magic;
    uint32_t drive;
    uint32_t me;       // the caller's owner tag
    uint32_t reached;  // set by the plug-in
    uint64_t snapshot; // holder word before the call
    uint64_t *holder;  // the drive's holder word (8-byte aligned, shared)
    Violations *violations;
};

inline std::atomic_ref<uint64_t> Word64(uint64_t &w) { return std::atomic_ref<uint64_t>(w); }
inline std::atomic_ref<uint32_t> Word32(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }

inline void RecordViolation(Violations *v, uint32_t kind, uint32_t drive, uint32_t owner,
                            uint32_t caller) {
    Word32(v->count).fetch_add(1);
    Word32(v->kind).store(kind);
    Word32(v->drive).store(drive);
    Word32(v->owner).store(owner);
    Word32(v->caller).store(caller);
}

// SDFAULT's handles carry the drive in their high half (the test plug-in's
// initHandlePerOpen).
inline uint32_t FaultHandleDrive(uint32_t h) { return h >> 16; }

} // namespace vtf
