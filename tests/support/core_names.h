// Removal of a semaphore's named objects, for tests of the inner parts that
// make semaphores of their own names.
#pragma once

namespace vtt {

// POSIX named objects outlive their processes, so a test removes those of a
// semaphore it names before and after use; on Windows they go with their
// last handle and this does nothing.
void DiscardSemaphoreObjects(const char *name);

} // namespace vtt
