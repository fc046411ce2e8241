// POSIX backend of the operating-system layer (Linux: futexes, POSIX
// shared memory, dlopen).
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "platform/posix_names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vt::os {

namespace posix {

bool g_discardStale = false;

namespace {
// Objects are kept apart per user and per folder the library is loaded
// from: two installations (or two build trees) never share a section, as two
// copies of the Windows DLL never share theirs. The folder is taken in its
// canonical spelling: programs that reach one file by different paths (an
// rpath of $ORIGIN/../lib and an absolute one) must meet.
uint64_t InstallationKey() {
    static const uint64_t key = [] {
        char dir[4096], real[PATH_MAX];
        uint64_t h = 1469598103934665603ull; // FNV-1a
        const char *folder = nullptr;
        if (SystemDirectory(dir, sizeof dir)) folder = realpath(dir, real) ? real : dir;
        if (folder)
            for (const char *p = folder; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        return h;
    }();
    return key;
}
} // namespace

bool ObjectName(char *out, size_t size, const char *name) {
    int n = std::snprintf(out, size, "/%s.%u.%016llx", name, static_cast<unsigned>(geteuid()),
                          static_cast<unsigned long long>(InstallationKey()));
    return n > 0 && static_cast<size_t>(n) < size;
}

int OpenOwnedObject(const char *name, bool &created) {
    if (g_discardStale) shm_unlink(name);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ftruncate alone reserves nothing on tmpfs: with /dev/shm full, the first
// store into the mapping would raise SIGBUS. posix_fallocate sizes the
// object and takes its pages now, or fails.
bool ReservePages(int fd, size_t size) {
    return posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
}

} // namespace posix

namespace {
thread_local Error t_lastError = Error::None;

long Futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}
} // namespace

void SetLastError(Error error) {
    t_lastError = error;
    if (error == Error::InvalidParameter) errno = EINVAL;
}
Error LastError() { return t_lastError; }

void YieldThread() { sched_yield(); }

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- Recursive lock -------------------------------------------------------
static_assert(sizeof(pthread_mutex_t) <= 64);

void RecursiveLock::Create() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
void RecursiveLock::Destroy() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(storage_)); }
void RecursiveLock::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(storage_)); }
void RecursiveLock::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(storage_)); }

// ---- Named shared memory --------------------------------------------------
bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out, bool &existed) {
    existed = false;
    void *view = MAP_FAILED;
    if (!name) {
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    } else {
        char objectName[300];
        if (!posix::ObjectName(objectName, sizeof objectName, name)) return false;
        bool created = false;
        int fd = posix::OpenOwnedObject(objectName, created);
        if (fd < 0) return false;
        // Both sides size the object: an opener may get there before the
        // creator has, and touching a zero-length mapping would fault.
        if (posix::ReservePages(fd, size))
            view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        existed = !created;
    }
    if (view == MAP_FAILED) return false;
    out.view = view;
    out.size = size;
    return true;
}

void SharedBlockClose(SharedBlock &block) {
    if (block.view) munmap(block.view, block.size);
    block = SharedBlock{};
}

// ---- Wake events: a futex word counting signals not yet taken -------------
namespace {
struct WakeEvent {
    SharedBlock block;
    uint32_t *word() { return static_cast<uint32_t *>(block.view); }
};
} // namespace

Handle WakeEventOpen(const char *name) {
    auto *event = new (std::nothrow) WakeEvent;
    if (!event) return nullptr;
    bool existed;
    if (!SharedBlockOpen(name, sizeof(uint32_t), event->block, existed)) {
        delete event;
        return nullptr;
    }
    return event;
}

void WakeEventSignal(Handle h) {
    uint32_t *word = static_cast<WakeEvent *>(h)->word();
    std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_release);
    Futex(word, FUTEX_WAKE, 1, nullptr);
}

bool WakeEventWait(Handle h, uint32_t timeoutMs) {
    uint32_t *word = static_cast<WakeEvent *>(h)->word();
    std::atomic_ref<uint32_t> pending(*word);
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        uint32_t v = pending.load(std::memory_order_acquire);
        while (v > 0)
            if (pending.compare_exchange_weak(v, v - 1, std::memory_order_acquire)) return true;
        uint64_t now = MonotonicMs();
        if (now >= deadline) return false;
        uint64_t left = deadline - now;
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        Futex(word, FUTEX_WAIT, 0, &ts); // returns at once if a signal came in
    }
}

void WakeEventClose(Handle h) {
    auto *event = static_cast<WakeEvent *>(h);
    SharedBlockClose(event->block);
    delete event;
}

// ---- Process liveness: one byte of a shared file, write-locked ------------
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

bool OtherThreadsEnded() { return false; }

// The semaphores' objects are kept apart per installation like everything
// else here, so a spin lock's holder is always of this installation.
bool ProcessAliveInAnyCopy(uint32_t procID) { return ProcessAlive(procID); }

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

// ---- Plug-in libraries ----------------------------------------------------
namespace {

// The file's first page, read once: it holds the headers of any ordinary
// library, so the test costs one read. Anything past it is read where it is.
struct FileHead {
    int fd;
    unsigned char bytes[4096];
    size_t got;

    bool Read(void *out, size_t n, uint64_t offset) const {
        if (offset <= got && n <= got - offset) {
            std::memcpy(out, bytes + offset, n);
            return true;
        }
        return pread(fd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    }
};

// Whether every loadable segment of an ELF file lies within the file. The
// dynamic loader maps segments without that test, and its first touch of a
// page past the end of a file cut short (a copy that did not finish) raises
// SIGBUS in the application. Files that are no ELF, or too short for their
// headers, are left to dlopen, which refuses them cleanly.
template <typename Ehdr, typename Phdr> bool SegmentsInside(const FileHead &head, uint64_t size) {
    Ehdr eh;
    if (!head.Read(&eh, sizeof eh, 0)) return true;
    if (eh.e_phentsize != sizeof(Phdr)) return true;
    const uint64_t table = static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr);
    if (eh.e_phoff > size || table > size - eh.e_phoff) return false;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (!head.Read(&ph, sizeof ph, eh.e_phoff + i * sizeof(Phdr))) return false;
        if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset))
            return false;
    }
    return true;
}

bool WholeFile(const char *path) {
    FileHead head;
    head.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (head.fd < 0) return true;
    struct stat st;
    bool whole = true;
    const ssize_t got = fstat(head.fd, &st) == 0 && S_ISREG(st.st_mode)
                            ? pread(head.fd, head.bytes, sizeof head.bytes, 0)
                            : -1;
    if (got >= EI_NIDENT && std::memcmp(head.bytes, ELFMAG, SELFMAG) == 0) {
        head.got = static_cast<size_t>(got);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (head.bytes[EI_CLASS] == ELFCLASS64) whole = SegmentsInside<Elf64_Ehdr, Elf64_Phdr>(head, size);
        else if (head.bytes[EI_CLASS] == ELFCLASS32) whole = SegmentsInside<Elf32_Ehdr, Elf32_Phdr>(head, size);
    }
    close(head.fd);
    return whole;
}

} // namespace

Handle LibraryLoad(const char *path) {
    if (path[0] != '/' || !WholeFile(path)) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void *LibrarySymbol(Handle library, const char *name) { return dlsym(library, name); }
void LibraryFree(Handle library) { dlclose(library); }

// ---- Folders --------------------------------------------------------------
const char kDirSep = '/';
const char kPluginPattern[] = "SD*.so";

namespace {
// An address inside the library file the folders are asked about: this
// layer's own code, unless a tool anchored it elsewhere.
const void *g_anchor = reinterpret_cast<const void *>(&SystemDirectory);

// The loaded library file, as the dynamic loader reports it.
const char *OwnLibraryFile() {
    Dl_info info;
    if (dladdr(g_anchor, &info) == 0 || !info.dli_fname)
        return nullptr;
    return info.dli_fname[0] == '/' ? info.dli_fname : nullptr;
}
} // namespace

void AnchorTo(const void *code) { g_anchor = code; }

bool SystemDirectory(char *buf, size_t size) {
    const char *file = OwnLibraryFile();
    if (!file) return false;
    const char *slash = std::strrchr(file, '/');
    size_t len = static_cast<size_t>(slash - file);
    if (len == 0) len = 1; // the library sits in "/"
    if (len >= size) return false;
    std::memcpy(buf, file, len);
    buf[len] = '\0';
    return true;
}

bool OwnLibraryPresent(const char *) {
    const char *file = OwnLibraryFile();
    struct stat st;
    return file && stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

bool CurrentDirectory(char *buf, size_t size) { return getcwd(buf, size) != nullptr; }

// readdir's order depends on the file system; the names are sorted so that
// the order, and with it which plug-in wins a drive, is the same everywhere.
void ListPluginFiles(const char *dir, void (*found)(const char *name, void *ctx), void *ctx) {
    DIR *d = opendir(dir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (fnmatch(kPluginPattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) found(name.c_str(), ctx);
}

bool PathsEqual(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

} // namespace vt::os
