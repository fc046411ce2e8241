// POSIX loader hooks: the shared section and process attach and detach,
// run when the library is loaded into and unloaded from a process.
//
// The shared section is the POSIX shared memory object "VANTREL". Who fills
// it: the first process of a session, that is one that finds no other live
// process holding the section. Every attached process holds a shared flock
// on the section's file, which the kernel drops when the process ends
// however it ends; an attacher that can take the lock exclusively is alone,
// so whatever the object holds was left by processes that have all ended,
// and it starts afresh (all zero, NextProcID 1) and discards the
// semaphores' objects too. Attaches and detaches are serialised by an
// exclusive flock on a second object, "VANTREL.attach", so that nobody can
// see the section between the freshness test and the fill.
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/core_hooks.h"
#include "platform/os.h"
#include "platform/posix/posix_names.h"

namespace vt::os {
namespace {

void *g_section = nullptr; // the shared memory object, mapped
int g_sectionFd = -1;

int OpenObject(const char *name) {
    char objectName[300];
    bool created;
    if (!posix::ObjectName(objectName, sizeof objectName, name)) return -1;
    return posix::OpenOwnedObject(objectName, created);
}

// A section that cannot be had leaves its file closed, so that this
// process's lock on it keeps nobody waiting.
bool GiveUpSection() {
    close(g_sectionFd);
    g_sectionFd = -1;
    return false;
}

bool MapSection() {
    g_sectionFd = OpenObject("VANTREL");
    if (g_sectionFd < 0) return false;
    const bool first = flock(g_sectionFd, LOCK_EX | LOCK_NB) == 0;
    const uint32_t size = SharedSectionSize();
    if (first && ftruncate(g_sectionFd, 0) != 0) return GiveUpSection();
    if (!posix::ReservePages(g_sectionFd, size)) return GiveUpSection();
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, g_sectionFd, 0);
    if (view == MAP_FAILED) return GiveUpSection();
    g_section = view;
    if (first) {
        SharedSectionFillFresh(view);
        posix::g_discardStale = true;
    }
    return flock(g_sectionFd, LOCK_SH) == 0;
}

// A child made with fork() (and no exec) copies the parent's tables and
// ProcID but is not the parent: it must neither act on the parent's handles
// and locks nor free them when it leaves. It counts as a process whose
// attach failed (DDSysInit answers DD_ERR_SYSTEM, everything else
// DD_ERR_NOT_INIT), and its detach does nothing.
bool g_forkedChild = false;

void AfterForkInChild() {
    g_forkedChild = true;
    posix::ForgetTokenAfterFork();
    ProcessMarkUnusable();
}

// How long a start or an exit waits for the attach lock: a process
// stopped while it holds it (in this constructor or the destructor) must not
// hold up every other start and exit at the installation for ever. As long
// as the library's semaphore waits.
constexpr uint64_t kAttachWaitMs = 10000;

bool LockAttachGuard(int guard) {
    if (guard < 0) return false;
    const uint64_t deadline = MonotonicMs() + kAttachWaitMs;
    for (;;) {
        if (flock(guard, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (MonotonicMs() >= deadline) return false;
        SleepMs(1);
    }
}

__attribute__((constructor)) void LoaderAttach() {
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    const int guard = OpenObject("VANTREL.attach");
    // Without the lock in time the start fails: DDSysInit answers
    // DD_ERR_SYSTEM.
    const bool guarded = LockAttachGuard(guard);
    const bool sectionOk = guarded && MapSection();
    // The loader cannot refuse the library: a failed attach leaves it loaded
    // but unusable, and DDSysInit answers DD_ERR_SYSTEM. Without the shared
    // section the process attaches not at all (the library's own copy stands
    // in for reading): a ProcID drawn from that copy would be another
    // process's, and its liveness token that process's.
    if (!sectionOk) ProcessStayUnattached(SharedSectionImage());
    else if (!ProcessAttach(g_section)) ProcessMarkUnusable();
    posix::g_discardStale = false;
    if (guard >= 0) close(guard);
}

// Runs from exit() as well as from dlclose(). At exit the process's other
// threads are still running, and may be inside the library: so the
// semaphores, ProcessLock and the section stay mapped and open (the kernel
// takes them when the process ends). The library is linked never to be
// unloaded (-z nodelete), so this runs at exit only, and a process that
// loads and unloads it again and again keeps the one copy and one set. Holding the section's file also keeps a new session from
// resetting it under those threads.
//
// A process whose attach failed has nothing in the shared table to free. An
// exit that cannot take the attach lock in time detaches without it: the
// lock keeps a new session from resetting the section under a detach, and
// this process's shared lock on the section does that as well.
__attribute__((destructor)) void LoaderDetach() {
    if (g_forkedChild || ProcessUnusable()) return;
    const int guard = OpenObject("VANTREL.attach");
    LockAttachGuard(guard);
    ProcessDetach();
    if (guard >= 0) close(guard);
}

} // namespace
} // namespace vt::os
