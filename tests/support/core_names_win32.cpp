// Windows: named objects go with their last handle; nothing to remove.
#include "core_names.h"

#include "platform/win32/win32_windows.h"

namespace vtt {

void DiscardSemaphoreObjects(const char *) {}

void PretendOtherThreadsEnded() { vt::os::MarkOtherThreadsEnded(); }

} // namespace vtt
