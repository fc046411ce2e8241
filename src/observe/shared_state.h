// The library's machine-wide state reached from outside its exports, for
// ddtool and the tests: the live shared section and a semaphore's shared
// block, mapped into the calling process. One backend per platform
// (shared_state_posix.cpp, shared_state_win32.cpp), picked by CMake.
#pragma once

#include <cstddef>
#include <string>

#include "state/shared_section.h"

namespace vt::observe {

// The shared section of the loaded library that `code` (the address of one
// of its functions, such as its DDSysInit) lies in, or null. Windows: the
// image's ".VANTREL" section, when it has one of the section's size;
// POSIX: the shared-memory object the library names after its folder,
// mapped read/write or read-only, kept mapped for the life of the process.
// `why`, when given, is told what was missing.
SharedSection *FindSharedSection(const void *code, bool writable = true, std::string *why = nullptr);

// The shared block of the semaphore `name` ("MS_ExHandleTbl") of that
// library, mapped read/write, or null when it does not exist.
void *MapSemaphoreBlock(const void *code, const char *name, size_t size);

// POSIX: takes that library's attach lock (held while a process attaches or
// detaches) and keeps it until the process ends. False on failure, and on
// Windows, where the loader's own lock stands in its place.
bool HoldAttachLock(const void *code);

} // namespace vt::observe
