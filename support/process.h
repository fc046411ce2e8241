// Processes: this program's own file and number, starting programs (this
// one again, for a helper) and waiting for them with a bound, killing them.
// One backend per system (posix/process.cpp, win32/process.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

std::string ExecutablePath(); // this program's file; empty if it cannot be told
uint32_t ProcessId();
uint32_t ThreadId();

// Whether this build runs as a Windows program (natively or under Wine).
bool IsWindowsBuild();

struct Process {
    intptr_t handle = 0; // POSIX: the pid; Win32: the process handle; 0 = none
    uint32_t pid = 0;    // the system's process number
    bool Started() const { return handle != 0; }
};

extern const char kExeExt[]; // ".exe" or ""

// What a started program gets besides its arguments.
struct SpawnOptions {
    // Added to its environment, "NAME=VALUE" ("NAME=" for an empty one):
    // they win over this process's own, a later one over an earlier one.
    std::vector<std::string> env;
    // Its stdout and stderr, both, go to this file (made afresh); empty:
    // this process's own.
    std::string outputFile;
};

// Starts `exe` with `args` (argv[1] onwards) in the current directory, or
// this program again; a Process that is not Started() on failure.
Process Spawn(const std::string &exe, const std::vector<std::string> &args,
              const SpawnOptions &options = {});
Process SpawnSelf(const std::vector<std::string> &args);

// What WaitExit answers besides an exit code.
constexpr int kTimedOut = -1; // not started, or still running after the time-out (then killed)
constexpr int kKilled = -9;   // ended by Kill (SIGKILL, TerminateProcess); another signal: -signal
constexpr uint32_t kNoTimeout = UINT32_MAX;

// Waits for the process to end and releases it: its exit code, kKilled or
// -signal, or kTimedOut after killing it once `timeoutMs` have passed.
int WaitExit(Process &p, uint32_t timeoutMs = kNoTimeout);
// Ends the process without a chance to clean up; WaitExit still releases it.
void Kill(const Process &p);
// Whether the process has ended, without waiting or releasing it.
bool Ended(const Process &p);

// Native only: makes the next process that starts get the system's process
// number `pid` (by setting the kernel's last-assigned number). False where
// that is not possible (no permission, Windows).
bool SetNextPid(uint32_t pid);

} // namespace support
