// Time and sleeping. One backend per system (posix/clock.cpp,
// win32/clock.cpp).
#pragma once

#include <cstdint>

namespace support {

uint64_t NowUs(); // a monotonic clock
inline uint64_t NowMs() { return NowUs() / 1000; }
// Processor time the calling thread has used, in microseconds.
uint64_t ThreadCpuUs();
// Context switches of the calling thread so far, voluntary and forced
// together; -1 where the system does not tell.
int64_t ThreadSwitches();
void SleepMs(uint32_t ms);
void SleepUs(uint32_t us); // Windows rounds a short sleep up to a millisecond
void YieldNow();

} // namespace support
