// What the fault tests need from the operating system: starting this same
// program again as a helper process, killing and reaping it, a file mapping
// that the test's processes share, and a clock. One backend per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtf {

struct Child {
    uintptr_t handle = 0; // POSIX: the pid; Win32: the process handle
    uint32_t pid = 0;     // the OS process number
};

// Starts the running program again with `args` (argv[1] onwards).
bool SpawnSelf(const std::vector<std::string> &args, Child &out);
// SIGKILL or TerminateProcess: the child gets no chance to clean up.
void KillChild(const Child &child);
// Waits for the child to end and releases it. Returns its exit code, or
// kKilled when it was ended by a kill.
constexpr int kKilled = -9;
int WaitChild(Child &child);
// Whether the child has ended, without waiting.
bool ChildEnded(const Child &child);

uint32_t OsProcessId();
uint64_t NowUs();
// Processor time the calling thread has used, in microseconds.
uint64_t ThreadCpuUs();
inline uint64_t NowMs() { return NowUs() / 1000; }
void SleepMs(uint32_t ms);
void SleepUs(uint32_t us);
void YieldNow();

// Maps `size` bytes of the file `path` read/write, shared with every process
// that maps the same file; `create` makes it (zero-filled) first. Null on
// failure. The mapping lives until the process ends.
void *MapSharedFile(const char *path, size_t size, bool create);
void RemoveFile(const char *path);

// Native only: makes the next process that starts get the OS process number
// `pid` (by setting the kernel's last-assigned number). False where that is
// not possible (no permission, Windows).
bool SetNextPid(uint32_t pid);

// POSIX only: forks; the child runs body(ctx) and leaves with exit() and
// its result, as a program would (atexit handlers and library destructors
// run). Returns the child's exit code, kKilled or -signal; -1000 where
// there is no fork.
constexpr int kNoFork = -1000;
int RunForkedChild(int (*body)(void *ctx), void *ctx);

// POSIX only: forks a child that does nothing (it calls no library
// function) until `path` exists, or for at most a minute, and then removes
// it and leaves with _exit(0); the caller does not wait for it. False where
// there is no fork.
bool ForkIdleChild(const std::string &path);

// POSIX only: runs this program again with `args` in a private mount
// namespace whose /dev/shm is a fresh tmpfs with only `pagesFree` pages
// free, and returns its exit code, kKilled or -signal. kNoNamespace where
// such a namespace cannot be made (no permission, Windows).
constexpr int kNoNamespace = -1001;
int RunSelfWithSmallShm(const std::vector<std::string> &args, uint32_t pagesFree);

// Whether this build runs as a Windows program (natively or under Wine).
bool IsWindowsBuild();

} // namespace vtf
