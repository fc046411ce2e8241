// What the benchmarks need from the operating system beyond the standard
// library. One backend per platform (bench_os_posix.cpp, bench_os_win32.cpp),
// picked by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vb {

// ---- Plug-in libraries, loaded the way the library loads them -------------
using Lib = void *;
Lib LibOpen(const std::string &path); // null on failure
void *LibSym(Lib lib, const char *name);
void LibClose(Lib lib);
// Whether the file is loaded in this process (by anyone), without loading it.
bool LibIsLoaded(const std::string &path);
extern const char kPluginExt[]; // ".so" or ".dll"

// ---- Processes --------------------------------------------------------------
std::string SelfPath();   // this program's file
uint32_t ProcessId();
using Child = intptr_t;   // 0: none
// Starts this program again with `args`; 0 on failure.
Child SpawnSelf(const std::vector<std::string> &args);
int WaitChild(Child child); // exit code, -1 on failure

// ---- Named shared memory, for talking to helper processes -----------------
// Zero-filled when created; null on failure.
void *SharedCreate(const std::string &name, size_t size);
void *SharedOpen(const std::string &name, size_t size);
void SharedClose(void *view, size_t size);
void SharedRemove(const std::string &name);

// ---- The platform's own cross-process semaphore, the baseline of the lock
// benchmarks: a process-shared POSIX semaphore, or a Win32 semaphore --------
using Sem = void *;
extern const char kSemKind[];
// Maximum count 1 where the platform has a maximum. Null on failure.
Sem SemCreate(const std::string &name, unsigned initial);
Sem SemOpen(const std::string &name);
void SemWait(Sem sem);
void SemPost(Sem sem);
void SemClose(Sem sem);
void SemRemove(const std::string &name);

} // namespace vb
