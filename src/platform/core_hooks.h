// What the loader hooks (posix/loader.cpp, win32/loader.cpp) call in the
// core when the library is loaded into and unloaded from a process.
// Declared here, below the core, so that the platform layer includes nothing
// from above it; state/attach.cpp and state/shared_section.cpp define them.
#pragma once

#include <cstdint>

// Marks the core's copy of the shared section (SharedSectionImage) for the
// Windows image's shared data section ".VANTREL": the system maps the same
// bytes into every process that loads the DLL file, filled from the file.
// The alignment is given so that the compiler does not pad the section to a
// cache line.
#ifdef _WIN32
#define VT_IMAGE_SHARED_SECTION __attribute__((section(".VANTREL"), shared, aligned(4)))
#else
#define VT_IMAGE_SHARED_SECTION
#endif

namespace vt {

// ---- The section shared by every process that has the library loaded ----
// Its size in bytes, as the core lays it out.
uint32_t SharedSectionSize();
// The core's own copy, filled as for a fresh session: on Windows the shared
// section itself; on POSIX the stand-in for a process that cannot have the
// shared memory object.
void *SharedSectionImage();
// Fills a section that is all zero as for a fresh session (POSIX: the
// first process of a session).
void SharedSectionFillFresh(void *section);

// ---- Attach and detach ----------------------------------------------------
// Attach is handed the section that every later call works on (valid until
// the process ends). Detach frees the process's drive locks and its liveness token;
// ProcessCloseObjects then closes the semaphores and deletes ProcessLock,
// which only a loader that runs detach with no other thread left in the
// library may do.
bool ProcessAttach(void *section);
void ProcessDetach();
void ProcessCloseObjects();

// The loader could not set the library up, or the process is a fork()ed
// copy of one that had: the library stays loaded but unusable (DDSysInit
// answers DD_ERR_SYSTEM, every other function DD_ERR_NOT_INIT).
void ProcessMarkUnusable();
bool ProcessUnusable();
// In place of ProcessAttach, for a loader that could not have the shared
// section: the process stays unusable as above, and takes no ProcID, no
// liveness token and no semaphore. `section` (the core's own copy) is only
// read, so that the calls' first tests have a section to read. Detach then
// has nothing to do.
void ProcessStayUnattached(void *section);

} // namespace vt
