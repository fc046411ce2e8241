// Per-process state of the library, in static storage.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/pause_point.h"
#include "frame/shared_section.h"
#include "platform/os.h"
#include "vantrell.h"

namespace vt {

class DriverModule;
struct MSect;

constexpr uint32_t kDriverSlots = 128;
constexpr uint32_t kPathSize = 512; // bytes, NUL included
constexpr uint32_t kHandleRows = 100; // row 0 is never handed out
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
    os::RecursiveLock ProcessLock;
    // Initialised and the shared SysInitCount, read together by the
    // initialisation guard: a start raises the count and then sets
    // Initialised (release); a stop clears Initialised and then lowers the
    // count. The guard loads Initialised first (acquire), so a process that
    // sees itself started also sees its own share of the count.
    std::atomic<uint32_t> Initialised;
    uint32_t ProcID;
    bool AttachFailed; // POSIX: the loader cannot refuse a failed attach
    // Set under ProcessLock while DDSysInit or DDSysFini runs, so that a
    // second start or stop, from another thread or from plug-in code called
    // on the way, is refused instead of interleaving with it.
    bool InTransition;
    DriverSlot DriverTbl[kDriverSlots];
    std::atomic<int32_t> DriveMap[kDriveCount]; // slot index or kNoSlot
    HandleRow HandleTbl[kHandleRows];
    // Rows whose plug-in DDInit is running; only touched under ProcessLock,
    // so that a plug-in calling DDInit from its own DDInit gets another row.
    bool Reserved[kHandleRows];
    // Calls under way that may reach a plug-in without an open handle (see
    // HandlelessCall); DDSysFini refuses new ones (Stopping) and waits for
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

// Marks a call that may reach a plug-in while no handle is open: the survey
// of DDEnumSDDrive and DDInit, DDChkSDCard, and DDInit until its row is
// taken. DDSysFini would otherwise stop and unload the plug-ins under it,
// since such a call leaves no trace in HandleTbl. Taken first; it pairs
// with DDSysFini as the note on HandlelessCalls says, so that every call
// the stop does not wait for sees Stopping and is refused like a call to a
// stopped library.
class HandlelessCall {
public:
    HandlelessCall() {
        g_proc.HandlelessCalls.fetch_add(1, std::memory_order_seq_cst);
        VT_PAUSE_POINT(handleless_call_after_count);
        ++t_depth;
    }
    // No DDSysFini under way, and the initialisation guard. Stopping is read
    // first: a 0 that a finished DDSysFini wrote comes with its Initialised
    // 0, so a call whose two reads straddle a whole stop is still refused.
    bool Admitted() const {
        return g_proc.Stopping.load(std::memory_order_seq_cst) == 0 && InitGuardPasses();
    }
    ~HandlelessCall() {
        --t_depth;
        g_proc.HandlelessCalls.fetch_sub(1, std::memory_order_release);
    }
    HandlelessCall(const HandlelessCall &) = delete;
    HandlelessCall &operator=(const HandlelessCall &) = delete;
    // Whether the calling thread is inside one: plug-in code calling back.
    static bool InsideOne() { return t_depth != 0; }

private:
    static thread_local uint32_t t_depth;
};

enum class Lock : uint32_t { Free = 1, ThisHandle = 2, Other = 3 };

// One reading of a drive's lock entry: the answer for the asker, and the
// holder's ProcID it was drawn from.
struct LockView {
    Lock state;
    uint32_t holder;
};

// The drive's lock as seen by (procID, handle), read without the semaphore.
// Writers are one at a time (under "MS_ExHandleTbl"): a lock stores ProcID,
// Handle and then State; an unlock stores Handle (free marker), State and
// then ProcID. The reader loads State first, then Handle, ProcID and Handle
// again, and reads once more if Handle changed in between: every writer
// stores Handle between its stores of ProcID, so a Handle unchanged across
// the ProcID load means that ProcID and Handle stood together at that load.
// Without the second load a holder giving way to another could be read as
// the first one's Handle with the second one's ProcID.
inline LockView ReadLock(uint32_t handle, uint32_t procID, uint32_t drive) {
    ExHandleEntry &e = Shared().ExHandleTbl[drive];
    if (Shared32(e.State).load(std::memory_order_seq_cst) == 0) return {Lock::Free, 0};
    uint32_t holderHandle, holder;
    do {
        holderHandle = Shared32(e.Handle).load(std::memory_order_seq_cst);
        VT_PAUSE_POINT(lock_state_between_handle_and_procid);
        holder = Shared32(e.ProcID).load(std::memory_order_seq_cst);
    } while (Shared32(e.Handle).load(std::memory_order_seq_cst) != holderHandle);
    return {holderHandle == handle && holder == procID ? Lock::ThisHandle : Lock::Other, holder};
}

inline Lock LockState(uint32_t handle, uint32_t procID, uint32_t drive) {
    return ReadLock(handle, procID, drive).state;
}

// Whether anybody holds the drive's lock.
inline bool DriveLockTaken(SharedSection *section, uint32_t drive) {
    return Shared32(section->ExHandleTbl[drive].State).load(std::memory_order_acquire) != 0;
}

// Whether the drive's lock is held against (this process, handle). A lock
// whose holder process has ended without detaching no longer counts; telling
// that costs a system call, made only when another process holds the lock,
// and is kept out of line so that the common path stays short.
bool HolderStillCounts(uint32_t holder);
inline bool LockedAgainst(uint32_t handle, uint32_t drive) {
    const LockView view = ReadLock(handle, g_proc.ProcID, drive);
    if (view.state != Lock::Other) return false;
    return HolderStillCounts(view.holder);
}

void ResetDriverTbl();
void ResetDriveMap();
void ResetHandleTbl();
void ResetExHandleTbl();
void ResetExHandleEntry(ExHandleEntry &entry);

// Called by the platform's loader hooks. Detach frees the process's drive
// locks and its liveness token; ProcessCloseObjects then closes the
// semaphores and deletes ProcessLock, which only a loader that runs detach
// with no other thread left in the library may do.
bool ProcessAttach();
void ProcessDetach();
void ProcessCloseObjects();

} // namespace vt
