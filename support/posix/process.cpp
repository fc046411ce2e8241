// POSIX backend of support/process.h.
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs with posix_spawn and follows them by pid through a Process value. Spawn fills
// that value, Kill and Ended leave it as it is, and WaitExit reaps the child and clears it, so a
// second wait returns kTimedOut at once instead of touching a pid the kernel may have reused.
extern char **environ;

namespace support {

std::string ExecutablePath() {
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }
bool IsWindowsBuild() { return false; }

const char kExeExt[] = "";

Process Spawn(const std::string &exe, const std::vector<std::string> &args, const SpawnOptions &options) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The added variables come first, the last added first of all: of two
    // equal names, the first in the block wins.
    std::vector<char *> envp;
    for (auto e = options.env.rbegin(); e != options.env.rend(); ++e) envp.push_back(const_cast<char *>(e->c_str()));
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order added: stdout is opened first, then stderr is made a copy
        // of it, so both share one file offset.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    return Process{pid, static_cast<uint32_t>(pid)};
}

Process SpawnSelf(const std::vector<std::string> &args) { return Spawn(ExecutablePath(), args); }

namespace {
int Decode(int status) {
    // Exit code 3 gives 3, and death by SIGTERM (15) gives -15.
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? kKilled : -WTERMSIG(status);
    return WEXITSTATUS(status);
}
} // namespace

int WaitExit(Process &p, uint32_t timeoutMs) {
    if (!p.Started()) return kTimedOut;
    const pid_t pid = static_cast<pid_t>(p.handle);
    int status = 0;
    if (timeoutMs == kNoTimeout) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        p = Process{};
        return Decode(status);
    }
    // Polls in nominal 5 ms steps: with timeoutMs 12 it checks at 0, 5, 10 and 15, then kills. A
    // timeout of 0 checks once.
    for (uint32_t waited = 0;; waited += 5) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            p = Process{};
            return kTimedOut;
        }
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait is short; it reaps the child, which would
            // otherwise stay a zombie.
            waitpid(pid, &status, 0);
            p = Process{};
            return kTimedOut;
        }
        timespec ts{0, 5 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    p = Process{};
    return Decode(status);
}

void Kill(const Process &p) {
    if (p.Started()) kill(static_cast<pid_t>(p.handle), SIGKILL);
}

bool Ended(const Process &p) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by WaitExit. With WNOHANG a running child also returns
    // 0, and only si_pid still being 0 tells the two apart.
    return waitid(P_PID, static_cast<id_t>(p.handle), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

bool SetNextPid(uint32_t pid) {
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    const bool ok = std::fprintf(f, "%u", pid - 1) > 0;
    // The text is buffered, so a refused write may show only when fclose flushes it.
    return std::fclose(f) == 0 && ok;
}

} // namespace support
