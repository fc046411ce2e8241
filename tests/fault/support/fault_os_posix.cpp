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
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vtf {

bool SpawnSelf(const std::vector<std::string> &args, Child &out) {
    std::vector<char *> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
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
    child = Child{};
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? kKilled : -WTERMSIG(status);
    return WEXITSTATUS(status);
}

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

void SleepUs(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
void SleepMs(uint32_t ms) { SleepUs(ms * 1000u); }
void YieldNow() { sched_yield(); }

void *MapSharedFile(const char *path, size_t size, bool create) {
    int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : view;
}

void RemoveFile(const char *path) { unlink(path); }

bool SetNextPid(uint32_t pid) {
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%u", pid - 1) > 0;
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
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i) SleepMs(10);
        _exit(0);
    }
    return true;
}

bool IsWindowsBuild() { return false; }

} // namespace vtf
