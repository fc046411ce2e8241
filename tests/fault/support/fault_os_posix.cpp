// POSIX backend of the fault tests' OS helpers.
#include "fault_os.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs and reaps helper processes, reads clocks, sleeps and maps shared files through Linux and
// POSIX calls. Children come from a spawn of /proc/self/exe or from a fork, and the callers that
// need an exit code get it through WaitChild, which turns a death by signal into a negative
// number. The small /dev/shm run forks first, so that the namespace and mount changes touch only
// the child that then executes the program again.
extern char **environ;

namespace vtf {

bool SpawnSelf(const std::vector<std::string> &args, Child &out) {
    std::vector<char *> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    // The pointers lead into the strings of args, which outlive the spawn call.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    out.handle = static_cast<uintptr_t>(pid);
    out.pid = static_cast<uint32_t>(pid);
    return true;
}

void KillChild(const Child &child) { kill(static_cast<pid_t>(child.handle), SIGKILL); }

int WaitChild(Child &child) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.handle), &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the process number may be given to another process, so the handle is cleared to
    // keep a later kill from hitting a stranger.
    child = Child{};
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? kKilled : -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// WNOWAIT leaves the child unreaped, so WaitChild can still fetch its exit code. With WNOHANG the
// call also succeeds while the child runs; si_pid then stays 0.
bool ChildEnded(const Child &child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child.handle), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

uint32_t OsProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t ThreadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepUs(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
void SleepMs(uint32_t ms) { SleepUs(ms * 1000u); }
void YieldNow() { sched_yield(); }

void *MapSharedFile(const char *path, size_t size, bool create) {
    int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0) return nullptr;
    // Truncated to nothing on open and then extended, the file reads as zeros even if an earlier
    // run left one behind.
    if (create && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    return view == MAP_FAILED ? nullptr : view;
}

void RemoveFile(const char *path) { unlink(path); }

bool SetNextPid(uint32_t pid) {
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    // The kernel hands out the number after the last one, so 4999 is written to get 5000.
    bool ok = std::fprintf(f, "%u", pid - 1) > 0;
    // The text is buffered, so a refusal by the kernel may show only when fclose flushes it.
    return std::fclose(f) == 0 && ok;
}

int RunForkedChild(int (*body)(void *ctx), void *ctx) {
    const pid_t pid = fork();
    if (pid < 0) return kNoFork;
    if (pid == 0) std::exit(body(ctx));
    Child child;
    child.handle = static_cast<uintptr_t>(pid);
    return WaitChild(child);
}

bool ForkIdleChild(const std::string &path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // 6000 rounds of 10 ms make up the minute.
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i) SleepMs(10);
        unlink(path.c_str()); // says it has seen it
        _exit(0);
    }
    return true;
}

namespace {

// Exit code by which the forked child reports that the setup or the exec failed; the program run
// there must not use 125 for a result of its own.
constexpr int kNamespaceRefused = 125;

bool WriteFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// In the forked child: a mount namespace of its own (inside a user
// namespace of its own where that is what it takes), and a small tmpfs
// over /dev/shm with one page taken by a file when fewer than all are to
// be free (tmpfs has no size below one page).
bool MakeSmallShm(uint32_t pagesFree) {
    // Read before unshare, because inside a new user namespace the ids are unmapped until the maps
    // are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // Without privilege the kernel accepts a gid_map only after setgroups has been denied, so
        // this write comes first.
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // Without private propagation the tmpfs mount could spread back to the namespace this one was
    // copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    // With 4096-byte pages and pagesFree 2 the size is 12288: three pages, one for the filler file
    // and two left free.
    const std::string options = "size=" + std::to_string((pagesFree + 1) * page) + ",mode=1777";
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return false;
    const int fd = open("/dev/shm/vtf-filler", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // posix_fallocate takes a real page, where merely setting the length would leave a hole that
    // uses none.
    return fd >= 0 && posix_fallocate(fd, 0, page) == 0 && close(fd) == 0;
}

} // namespace

int RunSelfWithSmallShm(const std::vector<std::string> &args, uint32_t pagesFree) {
    const pid_t pid = fork();
    if (pid < 0) return kNoNamespace;
    if (pid == 0) {
        if (!MakeSmallShm(pagesFree)) _exit(kNamespaceRefused);
        std::vector<char *> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The mount namespace survives the exec, so the new program sees the small /dev/shm.
        execv("/proc/self/exe", argv.data());
        _exit(kNamespaceRefused);
    }
    Child child;
    child.handle = static_cast<uintptr_t>(pid);
    const int code = WaitChild(child);
    return code == kNamespaceRefused ? kNoNamespace : code;
}

bool IsWindowsBuild() { return false; }

} // namespace vtf
