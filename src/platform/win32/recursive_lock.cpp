// The recursive lock: a critical section.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

// The critical section is built in place in storage_, so Create must precede the first Lock and
// Destroy follow the last Unlock. Each nested Lock needs its own Unlock.
static_assert(sizeof(CRITICAL_SECTION) <= 64);

void RecursiveLock::Create() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Destroy() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }

} // namespace vt::os
