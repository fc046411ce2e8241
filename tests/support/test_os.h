// What the tests need from the operating system beyond std::filesystem.
// One backend per platform (os_posix.cpp, os_win32.cpp), picked by CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtt::os {

extern const char kSep;         // '\\' or '/'
extern const char kLibExt[];    // ".dll" or ".so"
extern const char kLibraryName[]; // "vantrell.dll" or "libvantrell.so"
// The longest path the file API that the library uses accepts: MAX_PATH - 1
// for the Windows ANSI functions, PATH_MAX - 1 on POSIX.
extern const size_t kMaxPathLength;

// ---- Paths ----------------------------------------------------------------
std::string ExecutablePath();
// The current directory exactly as the library reads it.
std::string CurrentDir();
bool SetCurrentDir(const std::string &dir);
// The library's system directory: system32 on Windows, the folder of
// libvantrell.so (next to the test programs) on POSIX.
std::string SystemDir();

// ---- Libraries ------------------------------------------------------------
using Lib = void *;
// Loads by full path (long paths included); null on failure.
Lib LoadLib(const std::string &path);
void *LibSym(Lib lib, const char *name);
void FreeLib(Lib lib);
// Whether the library file at `path` is loaded in this process.
bool IsLoaded(const std::string &path);

// ---- Processes ------------------------------------------------------------
struct Process {
    intptr_t id = 0; // pid, or the process handle on Windows; 0 = none
};
// Starts `exe` with `args` in the current directory; id 0 on failure.
Process Spawn(const std::string &exe, const std::vector<std::string> &args);
// The exit code, or -1 if the process had to be killed after timeoutMs.
int WaitExit(Process &p, uint32_t timeoutMs);

// ---- The library's shared section, as mapped into this process ------------
// Tests-only view of the live 332 bytes (Windows: the loaded image's
// .VANTREL section; POSIX: the shared-memory mapping). Null if the library is
// not loaded.
volatile uint32_t *LiveSharedSection();

// ---- The library's own file missing from its system directory -------------
using StatusFn = uint32_t (*)();
// Calls `body` with the DDSysInit and DDSysFini of a library whose own file
// is not in its system directory: Windows renames system32\vantrell.dll
// away for the duration; POSIX loads a copy of libvantrell.so from
// `scratchDir` and deletes the copy first. False if that could not be set up.
bool WithLibraryFileMissing(const std::string &scratchDir,
                            const std::function<void(StatusFn sysInit, StatusFn sysFini)> &body);

} // namespace vtt::os
