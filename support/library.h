// Loading libraries (plug-ins, the library itself) the way the library's
// loader does. One backend per system (posix/library.cpp,
// win32/library.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace support {

extern const char kLibExt[];      // ".dll" or ".so"
extern const char kLibraryName[]; // "vantrell.dll" or "libvantrell.so"

using Lib = void *;
// Loads by full path (long paths included), with the library's own flags;
// null on failure.
Lib LoadLib(const std::string &path);
void *LibSym(Lib lib, const char *name);
void FreeLib(Lib lib); // a null lib is ignored
// Whether the library file at `path` is loaded in this process (by anyone),
// without loading it.
bool IsLoaded(const std::string &path);

// An address inside the loaded vantrell library (its DDSysInit), asked of
// the library itself: an executable may hold a stub of its own for a
// function it imports. Null if it is not loaded.
const void *LoadedLibraryCode();

// Calls `body` with the DDSysInit and DDSysFini of a library whose own file
// is not in its system directory: Windows renames system32\vantrell.dll
// away for the duration; POSIX loads a copy of libvantrell.so from
// `scratchDir` and deletes the copy first. False if that could not be set up.
using StatusFn = uint32_t (*)();
bool WithLibraryFileMissing(const std::string &scratchDir,
                            const std::function<void(StatusFn sysInit, StatusFn sysFini)> &body);

} // namespace support
