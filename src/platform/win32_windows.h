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
// Called by DllMain at process exit, before the detach: the system has
// ended every other thread of the process.
void MarkOtherThreadsEnded();
} // namespace vt::os
