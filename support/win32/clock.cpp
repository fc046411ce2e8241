// Win32 backend of support/clock.h.
#include "support/clock.h"

#include "platform/win32/win32_windows.h"

#include <cstdio>
#include <cstring>

namespace support {

uint64_t NowUs() {
    static const double ticksPerUs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(static_cast<double>(c.QuadPart) / ticksPerUs);
}

// Windows keeps no such count; under Wine the thread is a Linux thread, whose
// counts the host's /proc shows through the drive mapped to its root.
int64_t ThreadSwitches() {
    std::FILE *f = std::fopen("Z:\\proc\\thread-self\\status", "r");
    if (!f) return -1;
    char line[256];
    int64_t sum = 0;
    int found = 0;
    while (std::fgets(line, sizeof line, f)) {
        long long n = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &n) == 1) {
            sum += n;
            ++found;
        }
    }
    std::fclose(f);
    return found == 2 ? sum : -1;
}

uint64_t ThreadCpuUs() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    auto us = [](const FILETIME &t) {
        return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10u;
    };
    return us(kernel) + us(user);
}

void SleepMs(uint32_t ms) { Sleep(ms); }
// Windows sleeps in whole milliseconds; short sleeps round up to one.
void SleepUs(uint32_t us) { Sleep(us < 1000 ? (us ? 1 : 0) : us / 1000); }
void YieldNow() { Sleep(0); }

} // namespace support
