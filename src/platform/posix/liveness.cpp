// Process liveness: one byte of a shared file, write-locked per ProcID.
#include "platform/os.h"
#include "platform/posix/posix_names.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vt::os {

// Open-file-description locks belong to the open file, not to a process
// number, and the kernel drops them when the process ends.
namespace {
int g_aliveFd = -1;
uint32_t g_aliveProcID = 0;

int OpenAliveFile() {
    char objectName[300];
    bool created;
    if (!posix::ObjectName(objectName, sizeof objectName, "VANTREL.alive")) return -1;
    return posix::OpenOwnedObject(objectName, created);
}

struct flock ByteOf(uint32_t procID, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(procID);
    fl.l_len = 1;
    return fl;
}
} // namespace

bool ProcessTokenCreate(uint32_t procID) {
    if (g_aliveFd < 0) g_aliveFd = OpenAliveFile();
    if (g_aliveFd < 0) return false;
    struct flock fl = ByteOf(procID, F_WRLCK);
    if (fcntl(g_aliveFd, F_OFD_SETLK, &fl) != 0) return false;
    g_aliveProcID = procID;
    return true;
}

// The byte stays locked, and the file open, until the process ends. At exit
// other threads may still be inside the library, even inside a semaphore's
// spin lock under this ProcID: were the byte unlocked now, another process
// would take that spin lock over from a holder still running. (A closed
// descriptor's number could moreover be handed to another file under threads
// still asking about holders through it.) After a dlclose the ProcID counts
// as alive for the rest of the process's life; it holds nothing by then.
void ProcessTokenRelease() {}

uint32_t ProcessTokenID() { return g_aliveProcID; }

// The semaphores' objects are kept apart per installation like everything
// else here, so the ProcID is unique among everyone who meets them.
uint32_t HolderIdentity() { return g_aliveProcID; }

bool OtherThreadsEnded() { return false; }

bool HolderAlive(uint32_t identity) { return ProcessAlive(identity); }

uint32_t CurrentThreadID() {
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

bool ThreadEnded(uint32_t thread) {
    if (thread == CurrentThreadID()) return false;
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) != 0 && errno == ESRCH;
}

namespace posix {
// The child shares the parent's open file description, and with it the
// lock: were it kept, the parent would count as alive, its locks included,
// for as long as the child lives. The child is the only thread here, so
// the descriptor can go.
void ForgetTokenAfterFork() {
    if (g_aliveFd >= 0) close(g_aliveFd);
    g_aliveFd = -1;
    g_aliveProcID = 0;
}
} // namespace posix

bool ProcessAlive(uint32_t procID) {
    if (procID == 0) return false;
    int fd = g_aliveFd >= 0 ? g_aliveFd : OpenAliveFile();
    if (fd < 0) return true; // cannot tell: keep the lock
    struct flock fl = ByteOf(procID, F_WRLCK);
    bool alive = fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    if (fd != g_aliveFd) close(fd);
    return alive;
}

} // namespace vt::os
