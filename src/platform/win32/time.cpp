// Time and scheduling.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

void YieldThread() { ::Sleep(0); }
void SleepMs(uint32_t ms) { ::Sleep(ms); }
uint64_t MonotonicMs() { return ::GetTickCount64(); }

} // namespace vt::os
