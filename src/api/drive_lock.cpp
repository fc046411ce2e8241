// DDLockDrive and DDUnlockDrive: the exclusive drive lock. The table's
// rules are in lock_table; here the order of a call: the bookkeeping, then
// the plug-in.
#include "api/handle_resolve.h"
#include "api/lock_table.h"
#include "driver/driver_module.h"

using namespace vt;

namespace {

enum class Change { Lock, Unlock };

// The plug-in is told whatever the bookkeeping decided, and its failure
// outranks it; but a call that could not do its bookkeeping (DD_ERR_BUSY)
// has changed nothing, and tells it nothing.
DDStatus ChangeLock(uint32_t handle, Change change) {
    if (!InitGuardPasses()) return DD_ERR_NOT_INIT;
    const uint32_t drive = DriveOfHandle(handle);
    if (drive == 0) return DD_ERR_BAD_HANDLE;

    const DDStatus result =
        change == Change::Lock ? LockEntry(handle, drive) : UnlockEntry(handle, drive);
    if (result == DD_ERR_BUSY) return result;

    const DriverModule *module = DriverOfDrive(drive);
    if (!module) return DD_ERR_BAD_HANDLE;
    const uint32_t driverHandle = g_proc.HandleTbl[handle].DriverHandle.load(std::memory_order_relaxed);
    DDStatus told = change == Change::Lock ? module->LockDrive(driverHandle)
                                           : module->UnlockDrive(driverHandle);
    return told != 0 ? DD_ERR_DRIVER_LOCK : result;
}

} // namespace

extern "C" DD_API DDStatus DD_CALL DDLockDrive(uint32_t handle) {
    return ChangeLock(handle, Change::Lock);
}

extern "C" DD_API DDStatus DD_CALL DDUnlockDrive(uint32_t handle) {
    return ChangeLock(handle, Change::Unlock);
}
