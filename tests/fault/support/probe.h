// White-box views of the library's machine-wide state, for the consistency
// checks of the fault tests: the shared section and the semaphores' shared
// blocks, mapped read/write into the test process. The library must be
// loaded (the test program links it).
#pragma once

#include "msect/msect.h"
#include "state/shared_section.h"

namespace vtf {

// The live shared section; null when it cannot be reached.
vt::SharedSection *ProbeSection();
// The shared block of the semaphore `name` ("MS_ExHandleTbl"); null when it
// does not exist.
vt::MSectBlock *ProbeMSect(const char *name);
// POSIX: takes the library's attach lock (held while a process attaches or
// detaches) and keeps it until the process ends. False on failure, and
// where there is none (Windows: the loader's own lock).
bool ProbeTakeAttachLock();

} // namespace vtf
