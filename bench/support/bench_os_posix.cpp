// POSIX backend of the benchmarks' OS layer.
#include "support/bench_os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

// posix_spawn takes the child's environment as an argument; SpawnSelf passes this array so that a
// helper inherits ours.
extern char **environ;

namespace vb {

const char kPluginExt[] = ".so";
const char kSemKind[] = "process-shared POSIX semaphore";

// The same flags as the library's loader, so the two load alike.
Lib LibOpen(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *LibSym(Lib lib, const char *name) { return dlsym(lib, name); }
void LibClose(Lib lib) { dlclose(lib); }
bool LibIsLoaded(const std::string &path) {
    // RTLD_NOLOAD yields a handle only if the file is already loaded, but that handle counts as a
    // reference; without the dlclose the check itself would keep the library in memory.
    Lib lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib) dlclose(lib);
    return lib != nullptr;
}

std::string SelfPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

Child SpawnSelf(const std::vector<std::string> &args) {
    std::string self = SelfPath();
    std::vector<char *> argv;
    argv.push_back(self.data());
    // argv wants writable char pointers, so they point into this copy, which is complete before
    // the first pointer is taken and outlives the spawn.
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

int WaitChild(Child child) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(child), &status, 0) < 0) return -1;
    // A child that calls exit(2) gives 2; one killed by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// POSIX names start with a slash; callers pass the bare name on both platforms, so "x" becomes
// "/x".
std::string ObjName(const std::string &name) { return "/" + name; }

// Takes ownership of fd and closes it whether or not mmap succeeds; the mapping outlives the
// descriptor.
void *MapFd(int fd, size_t size) {
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : view;
}
} // namespace

void *SharedCreate(const std::string &name, size_t size) {
    // O_TRUNC empties an object left by an earlier run, so that ftruncate extends it from nothing
    // with zeros.
    int fd = shm_open(ObjName(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    return MapFd(fd, size);
}

void *SharedOpen(const std::string &name, size_t size) {
    int fd = shm_open(ObjName(name).c_str(), O_RDWR, 0);
    return fd < 0 ? nullptr : MapFd(fd, size);
}

void SharedClose(void *view, size_t size) { munmap(view, size); }
void SharedRemove(const std::string &name) { shm_unlink(ObjName(name).c_str()); }

// Named POSIX semaphores live in shared memory and work across processes.
Sem SemCreate(const std::string &name, unsigned initial) {
    // A leftover name would make O_EXCL fail; without O_EXCL, sem_open would return the old
    // semaphore and ignore `initial`.
    sem_unlink(ObjName(name).c_str());
    sem_t *s = sem_open(ObjName(name).c_str(), O_CREAT | O_EXCL, 0600, initial);
    return s == SEM_FAILED ? nullptr : s;
}

Sem SemOpen(const std::string &name) {
    sem_t *s = sem_open(ObjName(name).c_str(), 0);
    return s == SEM_FAILED ? nullptr : s;
}

void SemWait(Sem sem) {
    // sem_wait also returns when a signal interrupts it; the loop waits again, so the caller
    // proceeds only once it has taken the count.
    while (sem_wait(static_cast<sem_t *>(sem)) != 0) {
    }
}
void SemPost(Sem sem) { sem_post(static_cast<sem_t *>(sem)); }
void SemClose(Sem sem) { sem_close(static_cast<sem_t *>(sem)); }
void SemRemove(const std::string &name) { sem_unlink(ObjName(name).c_str()); }

} // namespace vb
