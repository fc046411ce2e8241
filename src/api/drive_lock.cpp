// DDLockDrive and DDUnlockDrive: the exclusive drive lock, kept in the
// shared ExHandleTbl so that it holds across processes.
#include "api/handle_resolve.h"
#include "driver/driver_module.h"
#include "msect/msect.h"

using namespace vt;

namespace {

// Writes {ProcID, handle, 1} in the order ReadLock relies on.
void TakeEntry(ExHandleEntry &e, uint32_t handle) {
    Shared32(e.ProcID).store(g_proc.ProcID, std::memory_order_seq_cst);
    Shared32(e.Handle).store(handle, std::memory_order_seq_cst);
    Shared32(e.State).store(1, std::memory_order_seq_cst);
}

enum class Change { Lock, Unlock };

// The bookkeeping under "MS_ExHandleTbl", then the plug-in, which is told
// whatever the bookkeeping decided and whose failure outranks it.
DDStatus ChangeLock(uint32_t handle, Change change) {
    if (!InitGuardPasses()) return DD_ERR_NOT_INIT;
    const uint32_t drive = DriveOfHandle(handle);
    if (drive == 0) return DD_ERR_BAD_HANDLE;

    DDStatus result;
    {
        MSectHold hold(g_proc.ExHandleSect);
        ExHandleEntry &e = Shared().ExHandleTbl[drive];
        const LockView view = ReadLock(handle, g_proc.ProcID, drive);
        const Lock state = view.state;
        if (change == Change::Lock) {
            // A dead holder's lock is taken over like a free one.
            const bool free = state == Lock::Free ||
                              (state == Lock::Other && !HolderStillCounts(view.holder));
            result = free ? DD_OK : DD_ERR_ALREADY_LOCKED;
            if (result == DD_OK) TakeEntry(e, handle);
        } else {
            result = state == Lock::ThisHandle ? DD_OK : DD_ERR_NOT_LOCKED;
            if (result == DD_OK) ResetExHandleEntry(e);
        }
    }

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
