// DDSysInit and DDSysFini: start and stop the library in a process. A
// start scans the two SDA folders for plug-ins and loads them; a stop
// unloads them.
#include <cstring>
#include <new>

#include "api/handleless_call.h"
#include "api/lock_table.h"
#include "api/survey.h"
#include "common/on_exit.h"
#include "common/pause_point.h"
#include "driver/driver_module.h"
#include "driver/plugin_scan.h"
#include "msect/msect.h"
#include "platform/os.h"
#include "state/process_state.h"

using namespace vt;

namespace {

std::atomic_ref<uint32_t> SysInitCount() { return Shared32(Shared().SysInitCount); }

// A start raises the count under the semaphore, so that it cannot come
// between another start's test of the count and its wipe of the locks.
// False when a live process kept the semaphore for the whole wait.
bool RaiseSysInitCount() {
    MSectHold hold(g_proc.SysInitSect);
    if (!hold.Held()) return false;
    VT_PAUSE_POINT(sysinit_count_under_semaphore);
    SysInitCount().fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A stop lowers it with one atomic step and no wait: a start that tests the
// count meanwhile sees it before or after, and either is an answer it could
// have had, so a stop never has to fail after it has unloaded its plug-ins.
void LowerSysInitCount() { SysInitCount().fetch_sub(1, std::memory_order_relaxed); }

// While no process is started, locks left in the table belong to nobody
// that can still use them. The test and the wipe are made under the
// semaphore that guards the count, so that a process that starts meanwhile
// (and may then lock drives) cannot have its count raised between the two.
// False, with nothing wiped, when a live process kept the semaphore.
bool WipeLocksIfNoneStarted() {
    MSectHold hold(g_proc.SysInitSect);
    if (!hold.Held()) return false;
    if (SysInitCount().load(std::memory_order_relaxed) != 0) return true;
    VT_PAUSE_POINT(sysinit_before_lock_wipe);
    WipeLockTable();
    return true;
}

// Each bitness's DLL file has a lock table of its own, so while processes of
// one bitness are started, a process of the other must not start: the two
// would each hold the same drive. The test and the listing of this process
// are one step under the list's guard, so that two starts of the two
// bitnesses at one moment cannot both pass. Refused before anything is
// changed: no plug-in loaded, no count raised.
DDStatus AdmitThisBitness() {
    os::StartedListHold hold(kLibraryWaitMs);
    if (!hold.Held()) return hold.Busy() ? DD_ERR_BUSY : DD_ERR_SYSTEM;
    if (os::OtherBitnessStarted(nullptr, 0) != 0) return DD_ERR_SYSTEM;
    VT_PAUSE_POINT(sysinit_bitness_checked);
    return os::StartedListAdd() ? DD_OK : DD_ERR_SYSTEM;
}

bool AnyHandleOpen() { return AnyRowTaken(); }

// Takes one file the scan found: the lowest free slot of DriverTbl.
void AddPlugin(const char *path, void *) {
    ProcessLockHold hold;
    const int32_t s = ClaimSlot(g_proc.DriverTbl, path);
    if (s < 0) return;
    // The plug-in's DDSysInit runs here, under ProcessLock.
    DriverModule *module = new (std::nothrow) DriverModule(path);
    g_proc.DriverTbl[s].Module.store(module, std::memory_order_release);
}

// Fills DriverTbl from the SDA folder of the current directory, then of
// the system directory. False only when the scan cannot run at all.
bool DriverScan() {
    ScanFolders folders;
    if (!GetScanFolders(folders)) return false;
    ForEachPluginPath(folders.Current, AddPlugin, nullptr);
    ForEachPluginPath(folders.System, AddPlugin, nullptr);
    return true;
}

// Destroys every loaded module (the plug-ins' DDSysFini run here, under
// ProcessLock) and clears its slot.
void UnloadPlugins() {
    for (DriverSlot &slot : g_proc.DriverTbl) {
        DriverModule *module = slot.Module.load(std::memory_order_relaxed);
        if (!module) continue;
        slot.Module.store(nullptr, std::memory_order_release);
        delete module;
        std::memset(slot.Path, 0, sizeof slot.Path);
    }
}

} // namespace

extern "C" DD_API DDStatus DD_CALL DDSysInit(void) {
    if (g_proc.AttachFailed) return DD_ERR_SYSTEM;
    {
        ProcessLockHold hold;
        if (g_proc.Initialised.load(std::memory_order_acquire) != 0 || g_proc.InTransition)
            return DD_ERR_ALREADY_INIT;
        g_proc.InTransition = true;
    }
    bool started = false, listed = false;
    const OnExit end([&started, &listed] {
        ProcessLockHold hold;
        if (started) {
            BuildSurveyList();
            g_proc.Initialised.store(1, std::memory_order_release);
        } else if (listed) {
            os::StartedListRemove();
        }
        g_proc.InTransition = false;
    });
    if (const DDStatus admitted = AdmitThisBitness(); admitted != DD_OK) return admitted;
    listed = true;
    if (!WipeLocksIfNoneStarted()) return DD_ERR_BUSY;
    ResetDriverTbl();
    ResetDriveMap();
    ResetHandleTbl();
    if (!DriverScan()) return DD_ERR_SYSTEM;
    // Counted before Initialised is set, and while the start still refuses
    // a stop: so SysInitCount never reads 0 while this process counts as
    // started, which would refuse its calls and let the next DDSysInit
    // anywhere wipe the locks. A start that cannot count itself undoes its
    // scan, so that it ends as it began.
    if (!RaiseSysInitCount()) {
        ProcessLockHold hold;
        UnloadPlugins();
        return DD_ERR_BUSY;
    }
    started = true;
    VT_PAUSE_POINT(sysinit_between_count_and_initialised);
    return DD_OK;
}

extern "C" DD_API DDStatus DD_CALL DDSysFini(void) {
    if (g_proc.Initialised.load(std::memory_order_acquire) == 0) return DD_ERR_NOT_INIT;
    VT_PAUSE_POINT(sysfini_after_initialised_test);
    {
        ProcessLockHold hold;
        // Tested again under the lock: a stop that passed the test above
        // while another stop ran to its end must not stop the library twice.
        if (g_proc.Initialised.load(std::memory_order_relaxed) == 0 || g_proc.InTransition)
            return DD_ERR_NOT_INIT;
        // Plug-in code calling back from inside a call that reached it
        // without a handle: its plug-in cannot be stopped under it.
        if (AnyHandleOpen() || HandlelessCall::InsideOne()) return DD_ERR_HANDLES_OPEN;
        g_proc.InTransition = true;
        g_proc.Stopping.store(1, std::memory_order_seq_cst);
    }
    // Stopping is cleared after Initialised 0 (see Admitted), however the
    // stop ends.
    const OnExit end([] {
        ProcessLockHold hold;
        g_proc.Stopping.store(0, std::memory_order_release);
        g_proc.InTransition = false;
    });
    // Calls that reach plug-ins without a handle are refused from here on;
    // those already under way on other threads finish first. A DDInit among
    // them may have opened a handle: then the library stays started.
    WaitForHandlelessCalls();
    {
        ProcessLockHold hold;
        if (AnyHandleOpen()) return DD_ERR_HANDLES_OPEN;
    }
    ResetDriveMap();
    {
        ProcessLockHold hold;
        // Cleared before the plug-ins' DDSysFini run, so that a plug-in
        // calling back into the library meets a stopped library.
        g_proc.Initialised.store(0, std::memory_order_release);
        ClearSurveyList();
        UnloadPlugins();
    }
    // Still in transition: a DDSysInit on another thread is refused until
    // this count is given back (see DDSysInit).
    VT_PAUSE_POINT(sysfini_between_initialised_and_count);
    LowerSysInitCount();
    os::StartedListRemove();
    return DD_OK;
}
