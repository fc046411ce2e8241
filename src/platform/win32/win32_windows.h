// The one place that includes <windows.h>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vt::os {
// An address inside the DLL file whose liveness tokens this layer names
// (see tool_anchor.h).
const void *Anchor();

// The library's named kernel objects (object_namespace.cpp): each is made in
// the global namespace, "Global\<name>", where every session meets it, or
// opened there when another process made it; a process that can do neither
// falls back to its own session's namespace under the bare name. Objects
// grant every authenticated user the rights the library uses and no more.
// `existed` tells whether the object was there before; a null name makes a
// private object. Null on failure.
HANDLE MakeSharedEvent(const char *name, bool manualReset, bool &existed);
HANDLE MakeSharedSemaphore(const char *name, LONG initial, LONG maximum, bool &existed);
HANDLE MakeSharedMutex(const char *name, bool &existed); // not owned on creation
HANDLE MakeSharedMapping(const char *name, DWORD size, bool &existed); // paging-file backed
// Opens an existing object, global first (an event for SYNCHRONIZE, a
// mapping for reading and writing). On failure the last error is
// ERROR_FILE_NOT_FOUND only when the object is in neither namespace.
HANDLE OpenSharedEvent(const char *name);
HANDLE OpenSharedMapping(const char *name);

// Takes the process off the started list and closes the list's objects
// (started_list.cpp); called when the process token is released.
void StartedListClose();

// Called by DllMain at process exit, before the detach: the system has
// ended every other thread of the process.
void MarkOtherThreadsEnded();
} // namespace vt::os
