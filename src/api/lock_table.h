// The drive-lock table: ExHandleTbl in the shared section, one entry per
// drive. Everything that reads or writes an entry is here: the reading rule
// the card operations use without the semaphore, the writes in the order
// that rule relies on, the decisions of a lock and an unlock, the release
// at detach and the wipe of a first start.
#pragma once

#include <cstdint>

#include "common/pause_point.h"
#include "msect/msect.h"
#include "state/process_state.h"

namespace vt {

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
// then ProcID; every store is a release. The reader loads State first, then
// Handle, ProcID and Handle again (acquire), and reads once more if Handle
// changed in between. A ProcID newer than the Handle first read comes after
// an unlock's store of the free marker, which the second Handle load then
// sees (or something newer still): so an unchanged Handle means the ProcID
// belongs with it. Without the second load a holder giving way to another
// could be read as the first one's Handle with the second one's ProcID.
// What remains is an entry that changes hands twice within the reader's
// few loads and comes back to the same handle number; the answer is then
// one of the holders it had meanwhile.
inline LockView ReadLock(ExHandleEntry &e, uint32_t handle, uint32_t procID) {
    if (Shared32(e.State).load(std::memory_order_acquire) == 0) return {Lock::Free, 0};
    uint32_t holderHandle, holder;
    do {
        holderHandle = Shared32(e.Handle).load(std::memory_order_acquire);
        VT_PAUSE_POINT(lock_state_between_handle_and_procid);
        holder = Shared32(e.ProcID).load(std::memory_order_acquire);
    } while (Shared32(e.Handle).load(std::memory_order_acquire) != holderHandle);
    return {holderHandle == handle && holder == procID ? Lock::ThisHandle : Lock::Other, holder};
}
inline LockView ReadLock(uint32_t handle, uint32_t procID, uint32_t drive) {
    return ReadLock(Shared().ExHandleTbl[drive], handle, procID);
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

// Writes {procID, handle, 1} in the order ReadLock relies on.
inline void TakeEntry(ExHandleEntry &e, uint32_t procID, uint32_t handle) {
    Shared32(e.ProcID).store(procID, std::memory_order_release);
    Shared32(e.Handle).store(handle, std::memory_order_release);
    Shared32(e.State).store(1, std::memory_order_release);
}

// The order of an unlock, which ReadLock relies on.
inline void FreeEntry(ExHandleEntry &e) {
    Shared32(e.Handle).store(kFreeDriverHandle, std::memory_order_release);
    Shared32(e.State).store(0, std::memory_order_release);
    Shared32(e.ProcID).store(0, std::memory_order_release);
}

// The bookkeeping of DDLockDrive and DDUnlockDrive for (this process,
// handle) on drive. Lock: DD_OK, the entry now this handle's, or
// DD_ERR_ALREADY_LOCKED. Unlock: DD_OK, the entry now free, or
// DD_ERR_NOT_LOCKED. Either: DD_ERR_BUSY when a live process kept
// "MS_ExHandleTbl" for the whole wait, the entry untouched. Inline, so that
// each export is one function around the semaphore's two calls.
//
// A refusal changes nothing, so it is decided from a reading of the entry
// before the semaphore is taken (the rule of ReadLock, which the card
// operations' refusals rely on too): callers that are refused, most of
// them when many contend, then leave the semaphore to the holder, who
// needs it to unlock. Every write of the entry is under the semaphore and
// begins a change that is decided there, so a reading that names a holder
// (a handle and a ProcID read together) saw the entry held by that holder
// at its second Handle load, or by one of the holders it had meanwhile; a
// refusal answers as a call whose turn under the semaphore came at that
// moment would have. A reading that finds the entry free, or whose holder
// has ended, decides nothing: the call goes on under the semaphore.
//
// Whether another process's lock still counts costs a system call, which
// is not made under the semaphore: every other locker would wait for it.
// A holder found ended is taken over under the semaphore only if the entry
// still names it (an ended process's ProcID never comes back to life).
inline DDStatus LockEntry(uint32_t handle, uint32_t drive) {
    uint32_t ended = 0;
    {
        const uint32_t me = g_proc.ProcID;
        const LockView seen = ReadLock(Shared().ExHandleTbl[drive], handle, me);
        VT_PAUSE_POINT(lock_entry_after_unlocked_read);
        if (seen.state == Lock::ThisHandle) return DD_ERR_ALREADY_LOCKED;
        if (seen.state == Lock::Other && seen.holder != 0) {
            if (HolderStillCounts(seen.holder)) return DD_ERR_ALREADY_LOCKED;
            ended = seen.holder;
        }
    }
    for (;;) {
        uint32_t holder;
        {
            MSectHold hold(g_proc.ExHandleSect);
            if (!hold.Held()) return DD_ERR_BUSY;
            VT_PAUSE_POINT(lock_entry_under_semaphore);
            ExHandleEntry &e = Shared().ExHandleTbl[drive];
            const uint32_t me = g_proc.ProcID;
            const LockView view = ReadLock(e, handle, me);
            // A dead holder's lock is taken over like a free one.
            const bool free = view.state == Lock::Free ||
                              (view.state == Lock::Other && ended != 0 && view.holder == ended);
            if (free) {
                TakeEntry(e, me, handle);
                return DD_OK;
            }
            if (view.state == Lock::ThisHandle || view.holder == me || ended != 0)
                return DD_ERR_ALREADY_LOCKED;
            holder = view.holder;
        }
        if (HolderStillCounts(holder)) return DD_ERR_ALREADY_LOCKED;
        ended = holder;
    }
}

// Only this handle of this process makes the entry this handle's, and
// while it is, nobody else writes it (others are refused; a takeover needs
// this process ended): a reading that does not find it this handle's is a
// refusal, without the semaphore.
inline DDStatus UnlockEntry(uint32_t handle, uint32_t drive) {
    ExHandleEntry &e = Shared().ExHandleTbl[drive];
    if (ReadLock(e, handle, g_proc.ProcID).state != Lock::ThisHandle) return DD_ERR_NOT_LOCKED;
    MSectHold hold(g_proc.ExHandleSect);
    if (!hold.Held()) return DD_ERR_BUSY;
    if (ReadLock(e, handle, g_proc.ProcID).state != Lock::ThisHandle) return DD_ERR_NOT_LOCKED;
    FreeEntry(e);
    return DD_OK;
}

// Process detach: frees every entry this process holds, under
// "MS_ExHandleTbl". Behind a live holder that keeps the semaphore the
// entries stay: they stop counting when this process has ended.
void ReleaseLocksOfThisProcess();

// Frees every entry, with no semaphore of its own: the caller makes sure
// that nobody can be using the table (a start that finds no process
// started).
void WipeLockTable();

} // namespace vt
