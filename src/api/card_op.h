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

// The sequence in its order, each test giving its own answer.
template <auto Entry, NullTest test, typename... Args>
inline DDStatus CardOpInOrder(uint32_t handle, Args... args) {
    SharedSection *const section = g_proc.Section;
    if (!InitGuardPasses(section)) return DD_ERR_NOT_INIT;
    if (HasNullArgument<test>(args...)) return DD_ERR_NULL_PARAM;
    ResolvedHandle h;
    if (!ResolveHandle(handle, h)) return DD_ERR_BAD_HANDLE;
    if (DriveLockTaken(section, h.drive)) [[unlikely]]
        return CardOpOnLockedDrive<Entry>(handle, h, args...);
    return h.module->Call<Entry>(args..., h.driverHandle);
}

// The same, out of line, with the export's own parameters in their order:
// reached by a jump that leaves every argument where it came.
template <auto Entry, NullTest test, typename... Args> struct CardOpChecked {
    [[gnu::noinline]] static DDStatus Call(Args... args, uint32_t handle) {
        return CardOpInOrder<Entry, test>(handle, args...);
    }
};

// What an export runs: the straight path only (started, arguments present,
// handle open, drive not locked, driver known), ending in a jump into the
// plug-in; on anything else a jump to the whole sequence, which makes every
// test again in its order and gives the answer (that of a call made a
// moment later). So the straight path keeps no value for an answer and
// needs few registers: x86-64 Windows leaves three free beside the four
// arguments. The lock test comes before the driver's, and the section's
// address is read again for it, for the same reason; neither changes an
// answer, which the whole sequence gives.
template <auto Entry, NullTest test, typename... Args>
inline DDStatus CardOp(uint32_t handle, Args... args) {
    if (!InitGuardPasses(g_proc.Section) || HasNullArgument<test>(args...)) [[unlikely]]
        return CardOpChecked<Entry, test, Args...>::Call(args..., handle);
    const uint32_t drive = DriveOfHandle(handle);
    if (drive == 0 || DriveLockTaken(g_proc.Section, drive)) [[unlikely]]
        return CardOpChecked<Entry, test, Args...>::Call(args..., handle);
    const DriverModule *module = DriverOfDrive(drive);
    if (!module) [[unlikely]]
        return CardOpChecked<Entry, test, Args...>::Call(args..., handle);
    return module->Call<Entry>(args..., g_proc.HandleTbl[handle].DriverHandle.load(std::memory_order_relaxed));
}

} // namespace vt
