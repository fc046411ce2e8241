// The platform's own cross-process semaphore (the baseline of the lock
// benchmarks): a named POSIX semaphore, or a Win32 semaphore. One backend
// per system (posix/semaphore.cpp, win32/semaphore.cpp).
#pragma once

#include <string>

namespace support {

using Sem = void *;
extern const char kSemKind[]; // what it is, for reports
// Maximum count 1 where the platform has a maximum. Null on failure.
Sem SemCreate(const std::string &name, unsigned initial);
Sem SemOpen(const std::string &name);
void SemWait(Sem sem);
void SemPost(Sem sem);
void SemClose(Sem sem);
void SemRemove(const std::string &name); // nothing to remove on Windows

} // namespace support
