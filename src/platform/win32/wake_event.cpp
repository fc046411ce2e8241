// Wake events.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

#include <climits>

namespace vt::os {

// A semaphore whose count is the number of signals not yet taken: unlike an
// auto-reset event it keeps every signal, so none is lost between a waiter
// announcing itself and going to sleep.
Handle WakeEventOpen(const char *name) {
    bool existed;
    return MakeSharedSemaphore(name, 0, LONG_MAX, existed);
}
void WakeEventSignal(Handle event) { ReleaseSemaphore(event, 1, nullptr); }
bool WakeEventWait(Handle event, uint32_t timeoutMs) {
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}
void WakeEventClose(Handle event) { CloseHandle(event); }

} // namespace vt::os
