// The library's reaction to being loaded into and unloaded from a process.
#include "api/lock_table.h"
#include "state/process_state.h"
#include "msect/msect.h"

namespace vt {

bool ProcessAttach() {
    g_proc.Section = os::SharedSectionGet();
    g_proc.ExHandleSect = MSectCreate(1, 1, "MS_ExHandleTbl");
    g_proc.SysInitSect = MSectCreate(1, 1, "MS_SysInitCountAndProcID");
    const bool ok = g_proc.ExHandleSect && g_proc.SysInitSect;
    g_proc.ProcessLock.Create();
    {
        MSectHold hold(g_proc.SysInitSect);
        std::atomic_ref<uint32_t> next = Shared32(Shared().NextProcID);
        g_proc.ProcID = next.load(std::memory_order_relaxed);
        next.store(g_proc.ProcID + 1, std::memory_order_relaxed);
    }
    const bool alive = os::ProcessTokenCreate(g_proc.ProcID);
    g_proc.AttachFailed = !ok || !alive;
    return ok && alive;
}

void ProcessDetach() {
    ReleaseLocksOfThisProcess();
    os::ProcessTokenRelease();
}

void ProcessCloseObjects() {
    MSectClose(g_proc.ExHandleSect);
    g_proc.ExHandleSect = nullptr;
    MSectClose(g_proc.SysInitSect);
    g_proc.SysInitSect = nullptr;
    g_proc.ProcessLock.Destroy();
}

} // namespace vt
