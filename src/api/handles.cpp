// DDInit, DDFini and DDChkSDCard: handles and the handle-free card check.
#include "api/handle_resolve.h"
#include "api/handleless_call.h"
#include "driver/driver_module.h"
#include "common/on_exit.h"
#include "common/pause_point.h"

using namespace vt;

namespace {

constexpr uint32_t DriveNumber(uint32_t drive) { return drive & 0xFFFFu; }
constexpr bool ValidDrive(uint32_t d) { return d >= 1 && d <= DD_MAX_DRIVE; }

// The driver of drive d, surveying once more if it has none. Both the test
// and the answer come from DriveModule (see its note in state/process_state.h).
DriverModule *DriverAfterSurvey(uint32_t d) {
    if (DriverModule *module = DriverOfDrive(d)) return module;
    DriveSurvey();
    return DriverOfDrive(d);
}

// Takes the lowest free row for `module` and opens it with the plug-in's
// DDInit. Runs under ProcessLock. Inlined into both ways of DDInit: as a
// call it costs the common one register saves and restores (about 0.7 ns
// of a 10 ns pair).
[[gnu::always_inline]] inline DDStatus OpenRow(DriverModule *module, uint32_t *handleCell,
                                               uint32_t drive, uint32_t d) {
    const uint32_t row = LowestFreeRow();
    if (row == kHandleRows) return DD_ERR_NO_FREE_HANDLE;

    // The plug-in runs under ProcessLock, which is recursive: should it call
    // DDInit itself, the row taken here is not handed out twice. It also
    // keeps a DDSysFini from that plug-in code from stopping the library
    // under this call (it sees a handle open).
    MarkRowTaken(row);
    uint32_t cell = drive;
    DDStatus status = DD_ERR_SYSTEM;
    {
        // Given back on a failure, and when the plug-in throws.
        const OnExit giveBack([row, &status] {
            if (status != DD_OK) MarkRowFree(row);
        });
        status = module->Init(&cell, drive);
    }
    if (status != DD_OK) {
        *handleCell = 0;
        return status;
    }
    HandleRow &r = g_proc.HandleTbl[row];
    r.DriverHandle.store(cell, std::memory_order_relaxed);
    VT_PAUSE_POINT(init_between_driver_handle_and_drive);
    r.Drive.store(d, std::memory_order_release);
    *handleCell = r.Index.load(std::memory_order_relaxed);
    return DD_OK;
}

} // namespace

extern "C" DD_API DDStatus DD_CALL DDInit(uint32_t *handleCell, uint32_t drive) {
    const uint32_t d = DriveNumber(drive);
    // The common case, a surveyed drive of a started library, holds
    // ProcessLock from the guard's test to the open row: a stop sets
    // Stopping and unloads plug-ins only under that lock, so it can neither
    // begin nor unload anything in between, and the call needs no count in
    // HandlelessCalls. The lock-free tests before it keep a call to a library
    // that is not started from waiting for a start or stop that holds the
    // lock; whatever they or the tests under the lock refuse goes the long
    // way, which gives every answer in its order.
    if (handleCell && ValidDrive(d) && DriverOfDrive(d) && InitGuardPasses()) {
        ProcessLockHold hold;
        if (g_proc.Stopping.load(std::memory_order_relaxed) == 0 && InitGuardPasses())
            if (DriverModule *module = DriverOfDrive(d))
                return OpenRow(module, handleCell, drive, d);
    }
    HandlelessCall call;
    if (!call.Admitted()) return DD_ERR_NOT_INIT;
    // Without this test the result would be written through a null cell.
    if (!handleCell) return DD_ERR_NULL_PARAM;
    if (!ValidDrive(d)) return DD_ERR_BAD_DRIVE;
    DriverModule *module = DriverAfterSurvey(d);
    if (!module) return DD_ERR_NO_DRIVER;
    ProcessLockHold hold;
    return OpenRow(module, handleCell, drive, d);
}

extern "C" DD_API DDStatus DD_CALL DDFini(uint32_t handle) {
    if (!InitGuardPasses()) return DD_ERR_NOT_INIT;
    ResolvedHandle h;
    if (!ResolveHandle(handle, h)) return DD_ERR_BAD_HANDLE;
    if (h.module->Fini(h.driverHandle) != 0) return DD_ERR_SYSTEM;
    ProcessLockHold hold;
    HandleRow &r = g_proc.HandleTbl[handle];
    r.DriverHandle.store(kFreeDriverHandle, std::memory_order_relaxed);
    r.Drive.store(0, std::memory_order_release);
    MarkRowFree(handle);
    return DD_OK;
}

extern "C" DD_API DDStatus DD_CALL DDChkSDCard(uint32_t drive, uintptr_t arg) {
    HandlelessCall call;
    if (!call.Admitted()) return DD_ERR_NOT_INIT;
    const uint32_t d = DriveNumber(drive);
    if (!ValidDrive(d)) return DD_ERR_BAD_DRIVE;
    DriverModule *module = DriverAfterSurvey(d);
    if (!module) return DD_ERR_DRIVE_NOT_FOUND;
    return module->ChkSDCard(drive, arg) != 0 ? DD_ERR_CARD_CHECK : DD_OK;
}
