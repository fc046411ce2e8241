// Started processes of both bitnesses: POSIX has one bitness per
// installation (a 32-bit and a 64-bit library live in different folders, and
// each folder's objects are its own), so nobody is ever refused.
#include "platform/os.h"

namespace vt::os {

uint32_t ProcessBits() { return static_cast<uint32_t>(sizeof(void *) * 8); }

StartedListHold::StartedListHold(uint32_t) : held_(true) {}
StartedListHold::~StartedListHold() = default;

uint32_t OtherBitnessStarted(StartedProcess *, uint32_t) { return 0; }
bool StartedListAdd() { return true; }
void StartedListRemove() {}

} // namespace vt::os
