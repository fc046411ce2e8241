// Win32 backend of support/semaphore.h.
#include "support/semaphore.h"

#include "platform/win32/win32_windows.h"

namespace support {

// Maps the Sem calls onto named Win32 semaphores with a maximum count of 1, so the initial count
// may be 0 or 1. SemRemove has nothing to do, since the name goes with the last handle.
const char kSemKind[] = "Win32 semaphore";

Sem SemCreate(const std::string &name, unsigned initial) {
    return CreateSemaphoreA(nullptr, static_cast<LONG>(initial), 1, name.c_str());
}
Sem SemOpen(const std::string &name) { return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()); }
void SemWait(Sem sem) { WaitForSingleObject(sem, INFINITE); }
void SemPost(Sem sem) { ReleaseSemaphore(sem, 1, nullptr); }
void SemClose(Sem sem) { CloseHandle(sem); }
void SemRemove(const std::string &) {}

} // namespace support
