// Pause points of the semaphore, present only in test builds of it
// (VANTRELL_PAUSE_POINTS): each names a moment inside the spin lock, just
// after a word of the block was read. The test build's PausePoint may stop
// the calling process there, so that a test can show what others do while
// a holder is stopped at that very moment.
#pragma once

namespace vt {

void PausePoint(const char *where);

} // namespace vt
