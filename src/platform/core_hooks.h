// What the loader hooks (posix_loader.cpp, win32_dllmain.cpp) call in the
// core when the library is loaded into and unloaded from a process.
// Declared here, below the core, so that the platform layer includes nothing
// from above it; state/attach.cpp defines them.
#pragma once

namespace vt {

// Detach frees the process's drive locks and its liveness token;
// ProcessCloseObjects then closes the semaphores and deletes ProcessLock,
// which only a loader that runs detach with no other thread left in the
// library may do.
bool ProcessAttach();
void ProcessDetach();
void ProcessCloseObjects();

// The loader could not set the library up, or the process is a fork()ed
// copy of one that had: the library stays loaded but unusable (DDSysInit
// answers DD_ERR_SYSTEM, every other function DD_ERR_NOT_INIT).
void ProcessMarkUnusable();
bool ProcessUnusable();

} // namespace vt
