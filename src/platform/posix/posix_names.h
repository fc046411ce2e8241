// POSIX backend internals shared by its files.
#pragma once

#include <cstddef>

namespace vt::os::posix {

// Kernel object names get a leading '/', the user's id and a key of the
// folder the library was loaded from, so that one user's objects never meet
// another's and separate installations stay apart.
bool ObjectName(char *out, size_t size, const char *name);

// Opens the shared memory object `name` (already an ObjectName) read/write,
// creating it owner-only when absent. Refuses an object that belongs to
// another user or that others may open. -1 on failure.
int OpenOwnedObject(const char *name, bool &created);

// Sizes the object open on `fd` to `size` bytes with its pages reserved;
// false when they cannot be had (a full /dev/shm).
bool ReservePages(int fd, size_t size);

// Set by the loader while the first process of a session attaches: the
// named objects it meets then were left by processes that have all ended,
// so they are removed and made afresh.
extern bool g_discardStale;

// An address inside the library file this layer answers for (see
// tool_anchor.h).
const void *Anchor();

// Whether every loadable segment of the ELF file at `path` lies within the
// file; true for anything dlopen refuses by itself.
bool SegmentsWithinFile(const char *path);

// In a child made with fork(): lets go of the parent's liveness token
// without unlocking it for the parent.
void ForgetTokenAfterFork();

} // namespace vt::os::posix
