// MSect: a counting semaphore shared by name between processes, made of a
// wake event and a 20-byte block of named shared memory guarded by a spin
// lock inside the block. The spin lock's word names its holder, and so does
// a word after the block for a count taken as a lock (MSectLock), so that a
// waiter can tell a holder that has ended (whose hold it takes over at
// once) from one that is only slow or stopped (which keeps it, however
// long: the waiter gives up after its time and says so).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pause_point.h"
#include "platform/os.h"

namespace vt {

// Shared by every process that opens the semaphore; little-endian words.
struct MSectBlock {
    int32_t Ready;    // 0 until the block is filled, then 1
    int32_t SpinLock; // 0 free, else the holder's identity (see MSect::Holder)
    int32_t Waiters;  // announced waiters not yet woken or gone
    int32_t Count;
    int32_t MaxCount;
};
static_assert(sizeof(MSectBlock) == 20, "MSectBlock layout");

// The named object holds the block and, after it, the identity of the
// process that took the count as a lock (0 when the count was taken
// otherwise, or is not taken). Written under the spin lock.
struct MSectMapped {
    MSectBlock Block;
    int32_t CountHolder;
};

// One per semaphore and process: the spin lock's rule for a word that names
// this process relies on all of its threads going through SpinThread here.
struct MSect {
    os::Handle Event = nullptr;
    os::SharedBlock Mapping;
    MSectBlock *Block = nullptr;
    int32_t *CountHolder = nullptr;
    // What this process writes into SpinLock and CountHolder: its holder
    // identity, or kAnonymousHolder when it has none.
    int32_t Holder = 0;
    // The thread of this process that holds the spin lock or is trying for
    // it: one at a time, so that SpinLock naming this process while this
    // thread holds the claim means that nobody of this process is inside.
    std::atomic<uint32_t> SpinThread{0};
    // The thread of this process that holds the count through MSectLock.
    std::atomic<uint32_t> CountThread{0};
    // Set by a leaving process (MSectShutForExit), read under the spin lock.
    std::atomic<bool> Shut{false};
};

// The spin-lock holder of a process without a liveness token: nobody can
// tell whether it has ended, so its hold is never taken over. The library
// takes no spin lock without a token; this is for tools and tests.
constexpr uint32_t kAnonymousHolder = 0xFFFFFFFFu;

constexpr uint32_t kMSectNameMax = 128; // bytes, NUL not counted
constexpr uint32_t kLibraryWaitMs = 10000;

// What MSectWait answers when the time ran out: the number a Windows wait
// answers then (WAIT_TIMEOUT), on every system.
constexpr uint32_t kMSectTimedOut = 258;

// Bad counts and over-long names, and a release past MaxCount, set the
// thread's last error to os::Error::InvalidParameter (on Windows, 87).
// Null also when the block's filler, alive, kept it unfilled for
// kLibraryWaitMs.
MSect *MSectCreate(int32_t initial, int32_t maximum, const char *name);
void MSectClose(MSect *sect);

// Every case of a wait and a release but the uncontended ones below.
uint32_t MSectWaitSlow(MSect *sect, uint32_t timeoutMs, bool asLock);
int MSectReleaseSlow(MSect *sect, int32_t n, int32_t *prevCount);
void MSectUnlockSlow(MSect *sect);

inline std::atomic_ref<int32_t> MSectWord(int32_t &w) { return std::atomic_ref<int32_t>(w); }

// This process's claim, then the shared word; both given back on failure.
inline bool MSectSpinTryAcquire(MSect *sect, uint32_t thread) {
    uint32_t none = 0;
    if (!sect->SpinThread.compare_exchange_strong(none, thread, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
        return false;
    int32_t expected = 0;
    if (MSectWord(sect->Block->SpinLock)
            .compare_exchange_strong(expected, sect->Holder, std::memory_order_acquire,
                                     std::memory_order_relaxed))
        return true;
    sect->SpinThread.store(0, std::memory_order_release);
    return false;
}

// An atomic store with release order is all giving the lock back needs; an
// exchange would cost a locked instruction on every wait and release.
inline void MSectSpinRelease(MSect *sect) {
    MSectWord(sect->Block->SpinLock).store(0, std::memory_order_release);
    sect->SpinThread.store(0, std::memory_order_release);
}

// Under the spin lock: records who took the count.
inline void MSectNoteCountHolder(MSect *sect, bool asLock, uint32_t thread) {
    MSectWord(*sect->CountHolder).store(asLock ? sect->Holder : 0, std::memory_order_relaxed);
    sect->CountThread.store(asLock ? thread : 0, std::memory_order_relaxed);
}

// Under the spin lock: takes one count if there is one, noting its holder.
// The holder is written before the count, and a release writes the count
// before it clears the holder: a process that ends between the two writes
// leaves either a count still there or a holder that has ended, never a
// taken count whose holder nobody knows.
inline bool MSectTakeCount(MSect *sect, bool asLock, uint32_t thread) {
    int32_t count = MSectWord(sect->Block->Count).load(std::memory_order_relaxed);
    VT_PAUSE_POINT(wait_after_count_read);
    if (count < 1) return false;
    MSectNoteCountHolder(sect, asLock, thread);
    VT_PAUSE_POINT(wait_between_holder_and_count);
    MSectWord(sect->Block->Count).store(count - 1, std::memory_order_relaxed);
    return true;
}

// The uncontended wait, inline and calling nothing but the thread number:
// the spin lock free at the first try, the semaphore not shut, and a count
// to take.
inline uint32_t MSectWaitFor(MSect *sect, uint32_t timeoutMs, bool asLock) {
    const uint32_t thread = os::CurrentThreadID();
    if (MSectSpinTryAcquire(sect, thread)) {
        const bool taken = !sect->Shut.load(std::memory_order_relaxed) && MSectTakeCount(sect, asLock, thread);
        MSectSpinRelease(sect);
        if (taken) return 0;
    }
    return MSectWaitSlow(sect, timeoutMs, asLock);
}

// 0 when acquired, kMSectTimedOut when the time ran out: a call waits
// timeoutMs in all, however often it is woken. A spin-lock holder that has
// ended is taken over at once; one that lives is waited for, sleeping.
inline uint32_t MSectWait(MSect *sect, uint32_t timeoutMs) {
    return MSectWaitFor(sect, timeoutMs, false);
}

// 1 on success, 0 when n is negative or would pass MaxCount. Inline: a
// release of one with nobody waiting. Waits for a live spin-lock holder
// however long it takes: a release given up would lose its count.
// The uncontended give-back of one count, inline: the spin lock free at
// the first try and nobody waiting. A lock's holder is cleared after the
// count is back (see MSectTakeCount). False when the slow way must go.
inline bool MSectGiveOneFast(MSect *sect, int32_t *prevCount, bool asLock) {
    MSectBlock *b = sect->Block;
    if (!MSectSpinTryAcquire(sect, os::CurrentThreadID())) return false;
    int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
    const int32_t waiters = MSectWord(b->Waiters).load(std::memory_order_relaxed);
    VT_PAUSE_POINT(release_after_waiters_read);
    const bool given = count < MSectWord(b->MaxCount).load(std::memory_order_relaxed) && waiters == 0;
    if (given) {
        if (prevCount) *prevCount = count;
        MSectWord(b->Count).store(count + 1, std::memory_order_relaxed);
        if (asLock) {
            VT_PAUSE_POINT(unlock_between_count_and_holder);
            MSectNoteCountHolder(sect, false, 0);
        }
    }
    MSectSpinRelease(sect);
    return given;
}

inline int MSectRelease(MSect *sect, int32_t n, int32_t *prevCount) {
    if (n == 1 && MSectGiveOneFast(sect, prevCount, false)) return 1;
    return MSectReleaseSlow(sect, n, prevCount);
}

// The semaphore as a cross-process lock (maximum 1): the count's holder is
// recorded, so that a waiter takes over at once the count of a holder that
// has ended (a process, or a thread of this process) and never that of one
// that lives. True when held; false after timeoutMs behind a live holder.
inline bool MSectLock(MSect *sect, uint32_t timeoutMs) {
    return MSectWaitFor(sect, timeoutMs, true) == 0;
}

// Gives back a count MSectLock took.
inline void MSectUnlock(MSect *sect) {
    if (!MSectGiveOneFast(sect, nullptr, true)) MSectUnlockSlow(sect);
}

// At exit a POSIX process's other threads run on under the detach, and the
// kernel ends them wherever they are: one that took the semaphore after the
// detach let go of it would take the count with it, and the next process
// would find it held by a process that is still ending. So the detach shuts
// the semaphore to this process's other threads: it sets Shut, then waits
// for the count (the holder under way lets go) and gives it back. Every
// later taker of the spin lock sees Shut, and a thread of this process that
// would take the count is parked there instead, until the process ends. The
// thread that shut it goes on using the semaphore: it ends the process only
// after its own waits. Nothing for a null sect.
void MSectShutForExit(MSect *sect);

// The library's way of using an MSect as a cross-process lock: wait with the
// standard time-out; a hold that could not be had within it is not held,
// and the caller changes nothing.
class MSectHold {
public:
    explicit MSectHold(MSect *sect)
        : sect_(sect && MSectLock(sect, kLibraryWaitMs) ? sect : nullptr) {}
    ~MSectHold() {
        if (sect_) MSectUnlock(sect_);
    }
    bool Held() const { return sect_ != nullptr; }
    MSectHold(const MSectHold &) = delete;
    MSectHold &operator=(const MSectHold &) = delete;

private:
    MSect *sect_;
};

} // namespace vt
