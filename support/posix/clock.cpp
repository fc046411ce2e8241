// POSIX backend of support/clock.h.
#include "support/clock.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>

namespace support {
namespace {
// Reads kernel clocks as whole microseconds, so 2 s and 1500 ns give 2000001; sleeping, yielding
// and the switch count go straight to system calls.
uint64_t Us(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
} // namespace

uint64_t NowUs() { return Us(CLOCK_MONOTONIC); }
uint64_t ThreadCpuUs() { return Us(CLOCK_THREAD_CPUTIME_ID); }

int64_t ThreadSwitches() {
    rusage u;
    if (getrusage(RUSAGE_THREAD, &u) != 0) return -1;
    return static_cast<int64_t>(u.ru_nvcsw) + u.ru_nivcsw;
}

void SleepUs(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    // An interrupted nanosleep writes the time left into ts, so each retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
void SleepMs(uint32_t ms) { SleepUs(ms * 1000u); }
void YieldNow() { sched_yield(); }

} // namespace support
