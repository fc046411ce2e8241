// Removal of a semaphore's named objects, for tests of the inner parts that
// make semaphores of their own names, and the exit a test can stage.
#pragma once

namespace vtt {

// POSIX named objects outlive their processes, so a test removes those of a
// semaphore it names before and after use; on Windows they go with their
// last handle and this does nothing.
void DiscardSemaphoreObjects(const char *name);

// What a Windows process exit does to the semaphore's view of this
// process: the system has ended every other thread. Nothing on POSIX, whose
// exit leaves them running.
void PretendOtherThreadsEnded();

} // namespace vtt
