// The cross-process semaphore.
#include "msect/msect.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// Test builds stop a holder at the moments where a stop matters most, inside
// the spin lock just after it read a word; the product has none of this.
#include "common/pause_point.h"
#include "msect/msect_names.h"

namespace vt {
namespace {

constexpr size_t kObjectNameSize = 260;
constexpr uint64_t kNoDeadline = UINT64_MAX;

// A lock waiter asks every so often whether the count's holder has ended,
// since nobody signals that.
constexpr uint32_t kPollMs = 10;

uint64_t DeadlineIn(uint32_t ms) { return os::MonotonicMs() + ms; }

// One short pause of a spinning processor: lets the sibling hyperthread run
// and keeps the spin from flooding the line it watches.
inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The spin lock is held for a few word updates: a waiter first spins on
// the processor (a holder on another processor is out within those few
// words, and a system call would cost more than the whole hold), then
// yields a while, then sleeps, so that a holder that is stopped (a
// debugger, Ctrl-Z) costs the others no processor while they wait.
class Backoff {
public:
    // False once the deadline has passed.
    bool Pause(uint64_t deadline) {
        ++tries_;
        if (tries_ <= kPauseTries) {
            for (int i = 0; i < 4; ++i) CpuRelax();
            return true;
        }
        if (tries_ <= kPauseTries + kYieldTries) {
            os::YieldThread();
            return true;
        }
        if (deadline != kNoDeadline && os::MonotonicMs() >= deadline) return false;
        os::SleepMs(1);
        return true;
    }
    // Whether to ask a system call about the holder now: not while spinning
    // on the processor, which is over within a few microseconds.
    bool TimeToAsk() const {
        return tries_ >= kPauseTries + kYieldTries || (tries_ > kPauseTries && (tries_ & 15) == 15);
    }

private:
    static constexpr uint32_t kPauseTries = 128;
    static constexpr uint32_t kYieldTries = 64;
    uint32_t tries_ = 0;
};

// A waiter that finds the count taken watches it this many pauses before
// it announces itself and sleeps: a drive lock's semaphore is held for a
// few hundred instructions, so a sleep and a wake-up (two system calls and
// two switches) would cost far more than waiting it out on the processor.
constexpr uint32_t kCountSpins = 2048;

// Outside the spin lock, reading only: until the count looks free or the
// budget is spent. The count is taken under the spin lock afterwards.
void WatchCount(MSectBlock *b, uint32_t &budget) {
    while (budget > 0) {
        --budget;
        if (MSectWord(b->Count).load(std::memory_order_relaxed) >= 1) return;
        CpuRelax();
    }
}

// Whether a spin-lock holder of another process has ended. A holder
// without a token cannot be asked about. A holder that is only stopped is
// alive: taking its lock would let it resume inside a critical section on
// values it read before it stopped.
bool HolderEnded(int32_t holder) {
    return static_cast<uint32_t>(holder) != kAnonymousHolder &&
           !os::HolderAlive(static_cast<uint32_t>(holder));
}

// Takes the spin lock for `thread`: this process's claim first, then the
// shared word. While this thread holds the claim no other live thread of
// this process is inside, so a word that names this process was left by a
// thread of it that ended there (TerminateThread, or every other thread at
// a Windows exit) or by an ended process that had this identity before: it
// is this thread's. A word that names another process is taken over only
// once that process has ended. False at the deadline, holding nothing.
bool SpinAcquire(MSect *sect, uint32_t thread, uint64_t deadline) {
    Backoff backoff;
    for (;;) {
        uint32_t inside = sect->SpinThread.load(std::memory_order_relaxed);
        if (inside == 0 || (backoff.TimeToAsk() && os::ThreadEnded(inside))) {
            if (sect->SpinThread.compare_exchange_strong(inside, thread, std::memory_order_acquire,
                                                         std::memory_order_relaxed))
                break;
            continue;
        }
        if (!backoff.Pause(deadline)) return false;
    }
    const int32_t me = sect->Holder;
    const bool anonymous = static_cast<uint32_t>(me) == kAnonymousHolder;
    for (;;) {
        int32_t holder = MSectWord(sect->Block->SpinLock).load(std::memory_order_relaxed);
        if (holder == 0 || (holder == me && !anonymous) ||
            (holder != me && backoff.TimeToAsk() && HolderEnded(holder))) {
            if (MSectWord(sect->Block->SpinLock)
                    .compare_exchange_strong(holder, me, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            continue;
        }
        if (!backoff.Pause(deadline)) {
            sect->SpinThread.store(0, std::memory_order_release);
            return false;
        }
    }
}

// Under the spin lock, for a semaphore used as a lock whose count is
// taken: whether its holder has ended, so that the count went with it. A
// count taken otherwise has no known holder and stays taken.
bool CountHolderEnded(MSect *sect) {
    if (MSectWord(sect->Block->MaxCount).load(std::memory_order_relaxed) != 1) return false;
    const int32_t holder = MSectWord(*sect->CountHolder).load(std::memory_order_relaxed);
    if (holder == 0 || static_cast<uint32_t>(holder) == kAnonymousHolder) return false;
    if (holder == sect->Holder) {
        const uint32_t t = sect->CountThread.load(std::memory_order_relaxed);
        return t == 0 || os::ThreadEnded(t);
    }
    return HolderEnded(holder);
}

// Under the spin lock: a waiter that goes without a wake-up counts itself
// out, so that a later release does not wake nobody.
void LeaveWaiters(MSectBlock *b) {
    const int32_t waiters = MSectWord(b->Waiters).load(std::memory_order_relaxed);
    if (waiters > 0) MSectWord(b->Waiters).store(waiters - 1, std::memory_order_relaxed);
}

// Whether this thread shut the semaphore (MSectShutForExit): it alone of
// its process may still take it.
thread_local bool t_shutIt = false;

// A thread of a leaving process that came to a shut semaphore waits here,
// holding nothing, for the process to end.
[[noreturn]] void ParkUntilExit() {
    VT_PAUSE_POINT(wait_parked_at_exit);
    for (;;) os::SleepMs(1000);
}

bool FormatName(char (&buf)[kObjectNameSize], const char *prefix, const char *name) {
    int n = std::snprintf(buf, sizeof buf, "%s%s", prefix, name);
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

} // namespace

MSect *MSectCreate(int32_t initial, int32_t maximum, const char *name) {
    if (maximum < 1 || initial > maximum || initial < 0 ||
        (name && std::strlen(name) > kMSectNameMax)) {
        os::SetLastError(os::Error::InvalidParameter);
        return nullptr;
    }
    MSect *sect = new (std::nothrow) MSect;
    if (!sect) return nullptr;

    char eventName[kObjectNameSize], blockName[kObjectNameSize];
    if (name && (!FormatName(eventName, kMSectEventPrefix, name) ||
                 !FormatName(blockName, kMSectBlockPrefix, name))) {
        MSectClose(sect);
        return nullptr;
    }
    sect->Event = os::WakeEventOpen(name ? eventName : nullptr);
    if (!sect->Event) {
        MSectClose(sect);
        return nullptr;
    }
    bool existed = false;
    if (!os::SharedBlockOpen(name ? blockName : nullptr, sizeof(MSectMapped),
                             sect->Mapping, existed)) {
        MSectClose(sect);
        return nullptr;
    }
    MSectMapped *mapped = static_cast<MSectMapped *>(sect->Mapping.view);
    MSectBlock *b = sect->Block = &mapped->Block;
    sect->CountHolder = &mapped->CountHolder;
    const uint32_t token = os::HolderIdentity();
    sect->Holder = static_cast<int32_t>(token ? token : kAnonymousHolder);

    // Who fills the block: whoever first finds it unfilled under its spin
    // lock, the process whose open made it or any later one. A filler that
    // ended inside the spin lock is taken over like any holder, and one that
    // is only stopped keeps it: no block is filled twice, whatever the time.
    if (MSectWord(b->Ready).load(std::memory_order_acquire) == 0) {
        VT_PAUSE_POINT(create_before_fill_lock);
        if (!SpinAcquire(sect, os::CurrentThreadID(), DeadlineIn(kLibraryWaitMs))) {
            MSectClose(sect);
            return nullptr;
        }
        VT_PAUSE_POINT(create_inside_fill_lock);
        if (MSectWord(b->Ready).load(std::memory_order_relaxed) == 0) {
            MSectWord(b->Waiters).store(0, std::memory_order_relaxed);
            MSectWord(b->Count).store(initial, std::memory_order_relaxed);
            MSectWord(b->MaxCount).store(maximum, std::memory_order_relaxed);
            MSectWord(mapped->CountHolder).store(0, std::memory_order_relaxed);
            MSectWord(b->Ready).exchange(1, std::memory_order_release);
        }
        MSectSpinRelease(sect);
    }
    return sect;
}

uint32_t MSectWaitSlow(MSect *sect, uint32_t timeoutMs, bool asLock) {
    MSectBlock *b = sect->Block;
    const uint32_t thread = os::CurrentThreadID();
    const uint64_t deadline = DeadlineIn(timeoutMs);
    bool announced = false;
    // Spent before the first sleep and again after each wake-up: a woken
    // waiter that another beat to the count waits a little on the processor
    // before it sleeps again.
    uint32_t spinBudget = kCountSpins;
    for (;;) {
        if (!SpinAcquire(sect, thread, deadline)) return kMSectTimedOut;
        if (sect->Shut.load(std::memory_order_relaxed) && !t_shutIt) {
            if (announced) LeaveWaiters(b);
            MSectSpinRelease(sect);
            ParkUntilExit();
        }
        bool taken = MSectTakeCount(sect, asLock, thread);
        const bool spin = !taken && spinBudget > 0;
        // A count that went with its holder's end passes to this waiter.
        // Asking costs a system call, so it waits until the spin is over.
        if (!taken && !spin && asLock && CountHolderEnded(sect)) {
            MSectNoteCountHolder(sect, true, thread);
            taken = true;
        }
        if (taken) {
            if (announced) LeaveWaiters(b);
            MSectSpinRelease(sect);
            return 0;
        }
        if (spin) {
            MSectSpinRelease(sect);
            WatchCount(b, spinBudget);
            continue;
        }
        const uint64_t now = os::MonotonicMs();
        if (now >= deadline) {
            if (announced) LeaveWaiters(b);
            MSectSpinRelease(sect);
            return kMSectTimedOut;
        }
        // The event keeps every signal until a waiter takes it, so it is not
        // reset here: a reset could swallow the wake-up of a waiter that has
        // announced itself but not yet gone to sleep. A release that comes
        // after the announcement sees it (both under the spin lock) and
        // signals; one that came before left the count, taken above.
        if (!announced) MSectWord(b->Waiters).fetch_add(1, std::memory_order_relaxed);
        announced = true;
        MSectSpinRelease(sect);
        VT_PAUSE_POINT(wait_announced_before_sleep);
        const uint64_t left = deadline - now;
        const uint32_t slice = static_cast<uint32_t>(asLock && left > kPollMs ? kPollMs : left);
        // A wake-up means a release counted this waiter out of Waiters.
        if (os::WakeEventWait(sect->Event, slice)) {
            announced = false;
            spinBudget = kCountSpins;
        }
    }
}

namespace {
// Under the spin lock: adds n and wakes as many announced waiters.
void AddCount(MSect *sect, int32_t count, int32_t n) {
    MSectBlock *b = sect->Block;
    MSectWord(b->Count).store(count + n, std::memory_order_relaxed);
    int32_t waiters = MSectWord(b->Waiters).load(std::memory_order_relaxed);
    for (int32_t k = n < waiters ? n : waiters; k > 0; --k) {
        MSectWord(b->Waiters).fetch_sub(1, std::memory_order_relaxed);
        os::WakeEventSignal(sect->Event);
    }
}
} // namespace

int MSectReleaseSlow(MSect *sect, int32_t n, int32_t *prevCount) {
    MSectBlock *b = sect->Block;
    SpinAcquire(sect, os::CurrentThreadID(), kNoDeadline);
    int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
    VT_PAUSE_POINT(release_after_count_read);
    if (prevCount) *prevCount = count;
    int32_t max = MSectWord(b->MaxCount).load(std::memory_order_relaxed);
    if (n < 0 || n > max - count) {
        MSectSpinRelease(sect);
        os::SetLastError(os::Error::InvalidParameter);
        return 0;
    }
    AddCount(sect, count, n);
    MSectSpinRelease(sect);
    return 1;
}

void MSectUnlockSlow(MSect *sect) {
    MSectBlock *b = sect->Block;
    SpinAcquire(sect, os::CurrentThreadID(), kNoDeadline);
    const int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
    if (count < MSectWord(b->MaxCount).load(std::memory_order_relaxed)) AddCount(sect, count, 1);
    VT_PAUSE_POINT(unlock_between_count_and_holder);
    MSectNoteCountHolder(sect, false, 0);
    MSectSpinRelease(sect);
}

void MSectShutForExit(MSect *sect) {
    if (!sect) return;
    t_shutIt = true;
    sect->Shut.store(true, std::memory_order_relaxed);
    MSectHold hold(sect);
}

void MSectClose(MSect *sect) {
    if (!sect) return;
    os::SharedBlockClose(sect->Mapping);
    if (sect->Event) os::WakeEventClose(sect->Event);
    delete sect;
}

} // namespace vt
