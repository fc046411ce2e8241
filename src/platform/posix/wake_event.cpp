// Wake events: a futex word in a shared block, counting the signals not yet
// taken.
#include "platform/os.h"

#include <atomic>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace vt::os {
namespace {

// Keeps the count in one 32-bit word of shared memory, so a signal sent before anyone waits is not
// lost. Signal adds one, then wakes one sleeper; a waiter takes one off and sleeps only when it
// found zero. The handle is a heap object that Close unmaps and frees.
long Futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

struct WakeEvent {
    SharedBlock block;
    uint32_t *word() { return static_cast<uint32_t *>(block.view); }
};

} // namespace

Handle WakeEventOpen(const char *name) {
    auto *event = new (std::nothrow) WakeEvent;
    if (!event) return nullptr;
    bool existed;
    if (!SharedBlockOpen(name, sizeof(uint32_t), event->block, existed)) {
        delete event;
        return nullptr;
    }
    return event;
}

void WakeEventSignal(Handle h) {
    uint32_t *word = static_cast<WakeEvent *>(h)->word();
    std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_release);
    Futex(word, FUTEX_WAKE, 1, nullptr);
}

bool WakeEventWait(Handle h, uint32_t timeoutMs) {
    uint32_t *word = static_cast<WakeEvent *>(h)->word();
    std::atomic_ref<uint32_t> pending(*word);
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        uint32_t v = pending.load(std::memory_order_acquire);
        // A failed exchange reloads v: when two waiters race for a count of 1, the loser sees 0
        // and goes on to the deadline check.
        while (v > 0)
            if (pending.compare_exchange_weak(v, v - 1, std::memory_order_acquire)) return true;
        uint64_t now = MonotonicMs();
        if (now >= deadline) return false;
        uint64_t left = deadline - now;
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        // The result is ignored because a wake, a timeout and an interruption all lead back to the
        // load above.
        Futex(word, FUTEX_WAIT, 0, &ts); // returns at once if a signal came in
    }
}

void WakeEventClose(Handle h) {
    auto *event = static_cast<WakeEvent *>(h);
    SharedBlockClose(event->block);
    delete event;
}

} // namespace vt::os
