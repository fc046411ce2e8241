// Pause points: named places between two loads or two stores of fields that
// other threads read without a lock. The interleaving tests' copy of the
// library is built with VANTRELL_PAUSE_POINTS and lets a test park a thread
// at one of them until another thread has acted; in every other build they
// are nothing at all.
#pragma once

#if defined(VANTRELL_PAUSE_POINTS)

#include "vantrell.h"

extern "C" {
// Called with the point's name each time a thread passes one.
typedef void(DD_CALL *VtPauseHook)(const char *point);
// Exported by the interleaving tests' copy only; null turns the hook off.
DD_API void DD_CALL VtSetPauseHook(VtPauseHook hook);
}

namespace vt {
void PausePoint(const char *point);
}
#define VT_PAUSE_POINT(point) ::vt::PausePoint(#point)

#else
#define VT_PAUSE_POINT(point) ((void)0)
#endif
