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
// An address inside the DLL file whose liveness tokens this layer names
// (see tool_anchor.h).
const void *Anchor();

// Called by DllMain at process exit, before the detach: the system has
// ended every other thread of the process.
void MarkOtherThreadsEnded();
} // namespace vt::os
