// Per-process state of the library, in static storage.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/core_hooks.h"
#include "platform/os.h"
#include "state/shared_section.h"
#include "vantrell.h"
#include "vantrell_plugin.h"

namespace vt {

class DriverModule;
struct MSect;

constexpr uint32_t kDriverSlots = 128;
constexpr uint32_t kPathSize = 512; // bytes, NUL included
constexpr uint32_t kHandleRows = 100; // row 0 is never handed out
constexpr uint32_t kFreeRowWords = (kHandleRows + 31) / 32;
constexpr uint32_t kFreeDriverHandle = 0xFFFFFFFFu;
constexpr int32_t kNoSlot = -1;

struct DriverSlot {
    char Path[kPathSize];
    // Written under ProcessLock; read without it by handle resolution and
    // the survey.
    std::atomic<DriverModule *> Module;
};

// Fields are written under ProcessLock and read without it on the
// forwarding path, hence atomic. One row per cache line, so that opening or
// closing one handle does not slow down other threads' calls on theirs.
//
// Drive and DriverHandle, read together without a lock: DDInit stores
// DriverHandle and then Drive (release); a reader loads Drive first
// (acquire), so a row it finds open comes with the plug-in's handle of that
// opening. A row is only used by the process that opened it, after DDInit
// returned the handle; a call on a handle that another thread closes or
// reopens at the same moment is the caller's race, and may go out with the
// row's old or new values or be refused.
struct alignas(64) HandleRow {
    std::atomic<uint32_t> Index;
    std::atomic<uint32_t> Drive;        // 0 free, else 1 to 26
    std::atomic<uint32_t> DriverHandle; // plug-in's handle, or free marker
};

// A serving plug-in's place in DriverTbl and its DDSysDrive entry.
struct SurveyEntry {
    uint32_t Slot;
    DDPlugSysDriveFn SysDrive;
};

struct ProcessState {
    // The module each DriveMap entry names, or null: derived, written with
    // DriveMap under ProcessLock, so that a forwarded call finds its driver
    // with one load instead of two. First in the state: GCC folds no
    // constant offset into the address of an atomic load, and this one is on
    // every forwarded call.
    //
    // DriveMap and DriveModule are stored one after the other, so no reader
    // without the lock takes the two together: whatever routes a call (the
    // card operations, DDFini, DDInit, DDChkSDCard and their test whether a
    // survey is needed) reads DriveModule alone; DDEnumSDDrive's mask reads
    // DriveMap alone, after its own survey.
    std::atomic<DriverModule *> DriveModule[kDriveCount];
    // Lines of its own: every DDInit, DDFini and survey writes the lock,
    // and beside DriveModule and Initialised, which every forwarded call
    // reads, each of those writes cost the other threads' calls a miss.
    alignas(64) os::RecursiveLock ProcessLock;
    // Initialised and the shared SysInitCount, read together by the
    // initialisation guard: a start raises the count and then sets
    // Initialised (release); a stop clears Initialised and then lowers the
    // count. The guard loads Initialised first (acquire), so a process that
    // sees itself started also sees its own share of the count.
    alignas(64) std::atomic<uint32_t> Initialised;
    uint32_t ProcID;
    bool AttachFailed; // POSIX: the loader cannot refuse a failed attach
    // Set under ProcessLock while DDSysInit or DDSysFini runs, so that a
    // second start or stop, from another thread or from plug-in code called
    // on the way, is refused instead of interleaving with it.
    bool InTransition;
    DriverSlot DriverTbl[kDriverSlots];
    std::atomic<int32_t> DriveMap[kDriveCount]; // slot index or kNoSlot
    // The serving slots of DriverTbl, lowest first, with their DDSysDrive
    // entries: what a survey walks, in place of all 128 slots. Built at a
    // start before Initialised is set (release), emptied at a stop after
    // Stopping is set and the handle-less calls are waited for, before the
    // plug-ins are unloaded. Only surveys read it, and each runs as an
    // admitted handle-less call (Initialised read with acquire), so no read
    // meets a write: plain fields.
    SurveyEntry SurveyList[kDriverSlots];
    uint32_t SurveyCount;
    HandleRow HandleTbl[kHandleRows];
    // A set bit for each row that is free (row 0 never). Only touched under
    // ProcessLock. DDInit takes the lowest with a find-first-set instead of
    // walking the open rows, and clears it before the plug-in's DDInit runs:
    // a plug-in calling DDInit from its own gets another row, and a DDSysFini
    // from its code sees a handle open.
    uint32_t FreeRows[kFreeRowWords];
    // Calls under way that may reach a plug-in without an open handle (see
    // api/handleless_call.h); DDSysFini refuses new ones (Stopping) and waits for
    // these before it stops the plug-ins. The two are read crosswise, all
    // in sequentially consistent order: a call raises the count and then
    // loads Stopping, a stop stores Stopping and then loads the count, so at
    // least one of the two sees the other.
    // A cache line of their own: the counter changes on every such call, and
    // would otherwise slow down the forwarding path's reads of its
    // neighbours on other processors.
    alignas(64) std::atomic<uint32_t> HandlelessCalls;
    std::atomic<uint32_t> Stopping;
    alignas(64) SharedSection *Section; // the shared block, set at attach
    MSect *ExHandleSect;   // "MS_ExHandleTbl"
    MSect *SysInitSect;    // "MS_SysInitCountAndProcID"
};

extern ProcessState g_proc;

inline SharedSection &Shared() { return *g_proc.Section; }

// RAII hold of ProcessLock.
class ProcessLockHold {
public:
    ProcessLockHold() { g_proc.ProcessLock.Lock(); }
    ~ProcessLockHold() { g_proc.ProcessLock.Unlock(); }
    ProcessLockHold(const ProcessLockHold &) = delete;
    ProcessLockHold &operator=(const ProcessLockHold &) = delete;
};

// The test every exported function but DDSysInit and DDSysFini makes first.
// The block is passed in by callers that read it again later, so that its
// address stays in a register across the atomic loads in between.
inline bool InitGuardPasses(SharedSection *section) {
    return g_proc.Initialised.load(std::memory_order_acquire) != 0 &&
           Shared32(section->SysInitCount).load(std::memory_order_relaxed) != 0;
}
inline bool InitGuardPasses() { return InitGuardPasses(g_proc.Section); }

void ResetDriverTbl();
void ResetDriveMap();
void ResetHandleTbl();

// The free-row mask; under ProcessLock. A row is taken from the moment
// DDInit picks it until DDFini closes it (or the plug-in's DDInit fails).
inline void MarkRowFree(uint32_t row) { g_proc.FreeRows[row / 32] |= 1u << (row % 32); }
inline void MarkRowTaken(uint32_t row) { g_proc.FreeRows[row / 32] &= ~(1u << (row % 32)); }
inline bool AnyRowTaken() {
    for (uint32_t k = 1; k < kHandleRows; ++k)
        if (!(g_proc.FreeRows[k / 32] & (1u << (k % 32)))) return true;
    return false;
}
// The lowest free row, or kHandleRows when none is.
inline uint32_t LowestFreeRow() {
    for (uint32_t w = 0; w < kFreeRowWords; ++w)
        if (const uint32_t bits = g_proc.FreeRows[w]) return w * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
    return kHandleRows;
}

} // namespace vt
