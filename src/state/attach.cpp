// The library's reaction to being loaded into and unloaded from a process.
#include "api/lock_table.h"
#include "common/pause_point.h"
#include "msect/msect.h"
#include "state/process_state.h"

namespace vt {

namespace {

// One atomic add draws a number that no other attach can draw, even one
// stopped half-way (a wait on the semaphore could run out and let two
// attaches read the same number). 0 means "nobody" in the lock table and a
// free spin lock, and kAnonymousHolder a holder without a token: neither is
// ever handed out, should the counter wrap.
uint32_t DrawProcID() {
    std::atomic_ref<uint32_t> next = Shared32(Shared().NextProcID);
    for (;;) {
        const uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
        if (id != 0 && id != kAnonymousHolder) return id;
    }
}

// Once the counter has wrapped, a number drawn may still be a live
// process's: its token cannot be had, and the next number is drawn.
constexpr int kDrawTries = 16;

} // namespace

// The ProcID and its liveness token come first: every spin lock this
// process takes carries them, so that others can tell whether it has ended.
bool ProcessAttach(void *section) {
    g_proc.Section = static_cast<SharedSection *>(section);
    bool alive = false;
    for (int i = 0; i < kDrawTries && !alive; ++i) {
        g_proc.ProcID = DrawProcID();
        alive = os::ProcessTokenCreate(g_proc.ProcID);
    }
    g_proc.ExHandleSect = MSectCreate(1, 1, "MS_ExHandleTbl");
    g_proc.SysInitSect = MSectCreate(1, 1, "MS_SysInitCountAndProcID");
    const bool ok = g_proc.ExHandleSect && g_proc.SysInitSect;
    g_proc.ProcessLock.Create();
    g_proc.AttachFailed = !ok || !alive;
    return ok && alive;
}

void ProcessDetach() {
    // Without a token the process could take no drive lock (DDSysInit
    // refused), and must take no spin lock: nobody could tell its end.
    if (os::ProcessTokenID() == 0) return;
    // Where the other threads still run (a POSIX exit; at a Windows
    // FreeLibrary none is inside), none may take a semaphore from here on.
    // Where the system has ended them (a Windows exit), a count or spin lock
    // one of them held is known to have ended with it, and is taken over.
    if (!os::OtherThreadsEnded()) {
        MSectShutForExit(g_proc.ExHandleSect);
        MSectShutForExit(g_proc.SysInitSect);
    }
    ReleaseLocksOfThisProcess();
    VT_PAUSE_POINT(detach_after_lock_release);
    os::ProcessTokenRelease();
}

void ProcessMarkUnusable() {
    g_proc.AttachFailed = true;
    g_proc.Initialised.store(0, std::memory_order_relaxed);
}

bool ProcessUnusable() { return g_proc.AttachFailed; }

// A number drawn from a copy of the section that no other process sees may
// be a dead process's: its token would bring that process's drive locks
// back to life for as long as this one lives.
void ProcessStayUnattached(void *section) {
    g_proc.Section = static_cast<SharedSection *>(section);
    g_proc.ProcessLock.Create();
    ProcessMarkUnusable();
}

void ProcessCloseObjects() {
    MSectClose(g_proc.ExHandleSect);
    g_proc.ExHandleSect = nullptr;
    MSectClose(g_proc.SysInitSect);
    g_proc.SysInitSect = nullptr;
    g_proc.ProcessLock.Destroy();
}

} // namespace vt
