// MSect: a counting semaphore shared by name between processes, made of a
// wake event and a 20-byte block of named shared memory guarded by a spin
// lock inside the block. The spin lock's word names its holder, so that a
// waiter can tell a holder that has ended (whose lock it takes over) from
// one that is only slow or stopped (which keeps it, however long).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pause_point.h"
#include "platform/os.h"

namespace vt {

// Shared by every process that opens the semaphore; little-endian words.
struct MSectBlock {
    int32_t Ready;    // 0 until the creator has filled the block, then 1
    int32_t SpinLock; // 0 free, else the holder's ProcID (see MSect::Holder)
    int32_t Waiters;  // announced waiters not yet woken (timed-out included)
    int32_t Count;
    int32_t MaxCount;
};
static_assert(sizeof(MSectBlock) == 20, "MSectBlock layout");

struct MSect {
    os::Handle Event = nullptr;
    os::SharedBlock Mapping;
    MSectBlock *Block = nullptr;
    // What this process writes into SpinLock: the ProcID of its liveness
    // token, or kAnonymousHolder when it has none.
    int32_t Holder = 0;
    // Set by a leaving process (MSectShutForExit), read under the spin lock.
    std::atomic<bool> Shut{false};
    // Set while a thread of this process holds the count through MSectHold.
    std::atomic<bool> HeldHere{false};
};

// The spin-lock holder of a process without a liveness token: nobody can
// tell whether it has ended, so its hold is never taken over. The library
// takes no spin lock without a token; this is for tools and tests.
constexpr uint32_t kAnonymousHolder = 0xFFFFFFFFu;

constexpr uint32_t kMSectNameMax = 128; // bytes, NUL not counted
constexpr uint32_t kLibraryWaitMs = 10000;

// How long a process waits for a block's Ready before it fills the block
// itself: the creator must have died before publishing it. (A spin lock is
// never taken over by time: only from a holder whose token is gone.)
constexpr uint64_t kReadyTakeoverMs = 2000;

// What MSectWait answers when the time ran out: the number a Windows wait
// answers then (WAIT_TIMEOUT), on every system.
constexpr uint32_t kMSectTimedOut = 258;

// Bad counts and over-long names, and a release past MaxCount, set the
// thread's last error to os::Error::InvalidParameter (on Windows, 87).
MSect *MSectCreate(int32_t initial, int32_t maximum, const char *name);
void MSectClose(MSect *sect);

// Every case of a wait and a release but the uncontended ones below.
uint32_t MSectWaitSlow(MSect *sect, uint32_t timeoutMs);
int MSectReleaseSlow(MSect *sect, int32_t n, int32_t *prevCount);

inline std::atomic_ref<int32_t> MSectWord(int32_t &w) { return std::atomic_ref<int32_t>(w); }

inline bool MSectSpinTryAcquire(MSectBlock *b, int32_t me) {
    int32_t expected = 0;
    return MSectWord(b->SpinLock).compare_exchange_strong(expected, me, std::memory_order_acquire,
                                                          std::memory_order_relaxed);
}

// An atomic store with release order is all giving the lock back needs; an
// exchange would cost a locked instruction on every wait and release.
inline void MSectSpinRelease(MSectBlock *b) {
    MSectWord(b->SpinLock).store(0, std::memory_order_release);
}

// Under the spin lock: takes one count if there is one.
inline bool MSectTakeCount(MSectBlock *b) {
    int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
    VT_PAUSE_POINT(wait_after_count_read);
    if (count < 1) return false;
    MSectWord(b->Count).store(count - 1, std::memory_order_relaxed);
    return true;
}

// 0 when acquired, kMSectTimedOut when the time ran out. The uncontended
// case, inline and calling nothing: the spin lock free at the first try, the
// semaphore not shut, and a count to take.
inline uint32_t MSectWait(MSect *sect, uint32_t timeoutMs) {
    MSectBlock *b = sect->Block;
    if (MSectSpinTryAcquire(b, sect->Holder)) {
        const bool taken = !sect->Shut.load(std::memory_order_relaxed) && MSectTakeCount(b);
        MSectSpinRelease(b);
        if (taken) return 0;
    }
    return MSectWaitSlow(sect, timeoutMs);
}

// 1 on success, 0 when n is negative or would pass MaxCount. Inline: a
// release of one with nobody waiting.
inline int MSectRelease(MSect *sect, int32_t n, int32_t *prevCount) {
    MSectBlock *b = sect->Block;
    if (n == 1 && MSectSpinTryAcquire(b, sect->Holder)) {
        int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
        const int32_t waiters = MSectWord(b->Waiters).load(std::memory_order_relaxed);
        VT_PAUSE_POINT(release_after_waiters_read);
        if (count < MSectWord(b->MaxCount).load(std::memory_order_relaxed) && waiters == 0) {
            if (prevCount) *prevCount = count;
            MSectWord(b->Count).store(count + 1, std::memory_order_relaxed);
            MSectSpinRelease(b);
            return 1;
        }
        MSectSpinRelease(b);
    }
    return MSectReleaseSlow(sect, n, prevCount);
}

// At exit a POSIX process's other threads run on under the detach, and the
// kernel ends them wherever they are: one that took the semaphore after the
// detach let go of it would take the count with it, and cost the next
// process a time-out. So the detach shuts the semaphore to this process's
// other threads: it sets Shut, then waits for the count (the holder under
// way lets go) and gives it back. Every later taker of the spin lock sees
// Shut, and a thread of this process that would take the count is parked
// there instead, until the process ends. The thread that shut it goes on
// using the semaphore: it ends the process only after its own waits.
// Nothing for a null sect.
void MSectShutForExit(MSect *sect);
// At a Windows process exit the system has ended the other threads, maybe
// one holding the count: it is this process's, and nobody else's to give
// back, so the detach gives it back instead of waiting it out. Only once
// every other thread has ended.
void MSectGiveBackFromEndedThread(MSect *sect);

// The library's way of using an MSect as a cross-process lock: wait with the
// standard time-out, and go on unguarded if it runs out.
class MSectHold {
public:
    explicit MSectHold(MSect *sect) : sect_(sect) {
        if (sect_ && MSectWait(sect_, kLibraryWaitMs) == 0)
            sect_->HeldHere.store(true, std::memory_order_relaxed);
    }
    ~MSectHold() {
        if (!sect_) return;
        sect_->HeldHere.store(false, std::memory_order_relaxed);
        MSectRelease(sect_, 1, nullptr);
    }
    MSectHold(const MSectHold &) = delete;
    MSectHold &operator=(const MSectHold &) = delete;

private:
    MSect *sect_;
};

} // namespace vt
