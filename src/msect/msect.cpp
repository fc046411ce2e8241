// The cross-process semaphore.
#include "msect/msect.h"

#include <atomic>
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

// Spins until `pred` holds, yielding between tries. Gives up after
// kReadyTakeoverMs and returns false; the clock is read only every so many
// tries so that the common short spin costs no system call.
template <typename Pred> bool SpinUntil(Pred pred) {
    uint64_t deadline = 0;
    for (uint32_t tries = 0;; ++tries) {
        if (pred()) return true;
        if ((tries & 63) == 63) {
            uint64_t now = os::MonotonicMs();
            if (deadline == 0)
                deadline = now + kReadyTakeoverMs;
            else if (now >= deadline)
                return false;
        }
        os::YieldThread();
    }
}

// Whether the spin lock's holder has ended. Another thread of this process
// is alive unless the system has ended them all (at exit on Windows), and a
// holder without a token cannot be asked about. A holder that is only
// stopped (a debugger, Ctrl-Z, a paused machine) is alive: taking its lock
// would let it resume inside a critical section on values it read before
// it stopped.
bool HolderEnded(int32_t holder, int32_t me) {
    if (holder == me) return os::OtherThreadsEnded();
    return static_cast<uint32_t>(holder) != kAnonymousHolder &&
           !os::ProcessAliveInAnyCopy(static_cast<uint32_t>(holder));
}

// A holder that died inside the spin lock would leave its ProcID in the
// word for ever; a waiter asks about it every so many tries (a system call)
// and takes the lock over from a holder that has ended. The exchange from
// that very ProcID lets one waiter only take over.
void SpinAcquire(MSect *sect) {
    MSectBlock *b = sect->Block;
    const int32_t me = sect->Holder;
    for (uint32_t tries = 0;; ++tries) {
        int32_t holder = MSectWord(b->SpinLock).load(std::memory_order_relaxed);
        if (holder == 0 || ((tries & 63) == 63 && HolderEnded(holder, me))) {
            if (MSectWord(b->SpinLock).compare_exchange_strong(holder, me, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
                return;
            continue;
        }
        os::YieldThread();
    }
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
    if (!os::SharedBlockOpen(name ? blockName : nullptr, sizeof(MSectBlock),
                             sect->Mapping, existed)) {
        MSectClose(sect);
        return nullptr;
    }
    MSectBlock *b = sect->Block = static_cast<MSectBlock *>(sect->Mapping.view);
    const uint32_t token = os::ProcessTokenID();
    sect->Holder = static_cast<int32_t>(token ? token : kAnonymousHolder);

    // Who fills the block: the process whose open made it. Every later one
    // waits for Ready. A creator that died before publishing leaves Ready 0;
    // after the bounded time the waiter fills the block itself.
    bool ready = existed && SpinUntil([b] {
        return MSectWord(b->Ready).load(std::memory_order_acquire) != 0;
    });
    if (!ready) {
        MSectWord(b->SpinLock).store(0, std::memory_order_relaxed);
        MSectWord(b->Waiters).store(0, std::memory_order_relaxed);
        MSectWord(b->Count).store(initial, std::memory_order_relaxed);
        MSectWord(b->MaxCount).store(maximum, std::memory_order_relaxed);
        MSectWord(b->Ready).exchange(1, std::memory_order_release);
    }
    return sect;
}

uint32_t MSectWaitSlow(MSect *sect, uint32_t timeoutMs) {
    MSectBlock *b = sect->Block;
    for (;;) {
        SpinAcquire(sect);
        if (sect->Shut.load(std::memory_order_relaxed) && !t_shutIt) {
            MSectSpinRelease(b);
            ParkUntilExit();
        }
        if (MSectTakeCount(b)) {
            MSectSpinRelease(b);
            return 0;
        }
        // The event keeps every signal until a waiter takes it, so it is not
        // reset here: a reset could swallow the wake-up of a waiter that has
        // announced itself but not yet gone to sleep.
        MSectWord(b->Waiters).fetch_add(1, std::memory_order_relaxed);
        MSectSpinRelease(b);
        if (!os::WakeEventWait(sect->Event, timeoutMs)) return kMSectTimedOut;
    }
}

int MSectReleaseSlow(MSect *sect, int32_t n, int32_t *prevCount) {
    MSectBlock *b = sect->Block;
    SpinAcquire(sect);
    int32_t count = MSectWord(b->Count).load(std::memory_order_relaxed);
    VT_PAUSE_POINT(release_after_count_read);
    if (prevCount) *prevCount = count;
    int32_t max = MSectWord(b->MaxCount).load(std::memory_order_relaxed);
    if (n < 0 || n > max - count) {
        MSectSpinRelease(b);
        os::SetLastError(os::Error::InvalidParameter);
        return 0;
    }
    MSectWord(b->Count).store(count + n, std::memory_order_relaxed);
    int32_t waiters = MSectWord(b->Waiters).load(std::memory_order_relaxed);
    for (int32_t k = n < waiters ? n : waiters; k > 0; --k) {
        MSectWord(b->Waiters).fetch_sub(1, std::memory_order_relaxed);
        os::WakeEventSignal(sect->Event);
    }
    MSectSpinRelease(b);
    return 1;
}

void MSectShutForExit(MSect *sect) {
    if (!sect) return;
    t_shutIt = true;
    sect->Shut.store(true, std::memory_order_relaxed);
    MSectHold hold(sect);
}

void MSectGiveBackFromEndedThread(MSect *sect) {
    if (sect && sect->HeldHere.exchange(false, std::memory_order_relaxed))
        MSectRelease(sect, 1, nullptr);
}

void MSectClose(MSect *sect) {
    if (!sect) return;
    os::SharedBlockClose(sect->Mapping);
    if (sect->Event) os::WakeEventClose(sect->Event);
    delete sect;
}

} // namespace vt
