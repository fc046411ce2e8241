// The one sequence every forwarded card operation runs: initialisation
// guard, null tests, handle resolution, lock test, plug-in call. It takes no
// lock and allocates nothing.
#pragma once

#include "api/handle_resolve.h"
#include "api/lock_table.h"
#include "driver/driver_module.h"

namespace vt {

// Which passed-through arguments must not be null.
enum class NullTest { None, First, All };

template <NullTest test, typename... Args>
inline bool HasNullArgument(uintptr_t first, Args... rest) {
    if constexpr (test == NullTest::None) {
        return false;
    } else if constexpr (test == NullTest::First) {
        return first == 0;
    } else {
        return first == 0 || ((rest == 0) || ...);
    }
}

// A drive whose lock is taken: whether the holder is this handle, another
// one, or a process that has ended. Out of line, so that the common path
// stays a short run of loads ending in a tail call into the plug-in.
template <auto Entry, typename... Args>
[[gnu::noinline]] DDStatus CardOpOnLockedDrive(uint32_t handle, ResolvedHandle h, Args... args) {
    if (LockedAgainst(handle, h.drive)) return DD_ERR_LOCKED_BY_OTHER;
    return h.module->Call<Entry>(args..., h.driverHandle);
}

template <auto Entry, NullTest test, typename... Args>
inline DDStatus CardOp(uint32_t handle, Args... args) {
    SharedSection *const section = g_proc.Section;
    if (!InitGuardPasses(section)) return DD_ERR_NOT_INIT;
    if (HasNullArgument<test>(args...)) return DD_ERR_NULL_PARAM;
    ResolvedHandle h;
    if (!ResolveHandle(handle, h)) return DD_ERR_BAD_HANDLE;
    if (DriveLockTaken(section, h.drive)) [[unlikely]]
        return CardOpOnLockedDrive<Entry>(handle, h, args...);
    return h.module->Call<Entry>(args..., h.driverHandle);
}

} // namespace vt
