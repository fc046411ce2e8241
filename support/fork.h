// Children made by fork, where the system has it (POSIX); on Windows each
// answers that it cannot. One backend per system (posix/fork.cpp,
// win32/fork.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// Forks; the child runs body(ctx) and leaves with exit() and its result, as
// a program would (atexit handlers and library destructors run). Returns
// the child's exit code, kKilled or -signal; kNoFork where there is no fork.
constexpr int kNoFork = -1000;
int RunForkedChild(int (*body)(void *ctx), void *ctx);

// Forks a child that does nothing (it calls no library function) until
// `path` exists, or for at most a minute, and then removes it and leaves
// with _exit(0); the caller does not wait for it. False where there is no
// fork.
bool ForkIdleChild(const std::string &path);

// Runs this program again with `args` in a private mount namespace whose
// /dev/shm is a fresh tmpfs with only `pagesFree` pages free, and returns
// its exit code, kKilled or -signal. kNoNamespace where such a namespace
// cannot be made (no permission, Windows).
constexpr int kNoNamespace = -1001;
int RunSelfWithSmallShm(const std::vector<std::string> &args, uint32_t pagesFree);

} // namespace support
