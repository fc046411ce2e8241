// Win32 backend of support/library.h (also run under Wine).
#include "support/library.h"

#include "platform/win32/win32_windows.h"
#include "support/files.h"

namespace support {

// Loads, finds and frees DLLs by path, choosing the wide calls once a path no longer fits
// MAX_PATH, and can run a callback while the library's file is renamed away.
const char kLibExt[] = ".dll";
const char kLibraryName[] = "vantrell.dll";

namespace {

// Paths at or beyond MAX_PATH need the wide API with the \\?\ prefix.
std::wstring LongPath(const std::string &path) {
    std::wstring w(L"\\\\?\\");
    // Each byte becomes one wide character. Going through unsigned char stops sign extension: 0xE9
    // becomes 0x00E9, not 0xFFE9.
    for (char c : path) w.push_back(static_cast<unsigned char>(c));
    return w;
}

} // namespace

Lib LoadLib(const std::string &path) {
    if (path.size() >= MAX_PATH) return LoadLibraryW(LongPath(path).c_str());
    return LoadLibraryA(path.c_str());
}
void *LibSym(Lib lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void FreeLib(Lib lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

bool IsLoaded(const std::string &path) {
    if (path.size() >= MAX_PATH) return GetModuleHandleW(LongPath(path).c_str()) != nullptr;
    return GetModuleHandleA(path.c_str()) != nullptr;
}

const void *LoadedLibraryCode() {
    HMODULE lib = GetModuleHandleA(kLibraryName);
    return lib ? reinterpret_cast<const void *>(GetProcAddress(lib, "DDSysInit")) : nullptr;
}

// The library must already be loaded, because both entry points are looked up in the loaded module
// before its file is renamed. False before the rename means body never ran; false from the last
// line means it ran but the file could not be moved back.
bool WithLibraryFileMissing(const std::string &, const std::function<void(StatusFn, StatusFn)> &body) {
    const std::string marker = SystemDir() + "\\" + kLibraryName;
    const std::string aside = marker + ".hidden-by-test";
    HMODULE lib = GetModuleHandleA(kLibraryName);
    if (!lib) return false;
    auto sysInit = reinterpret_cast<StatusFn>(GetProcAddress(lib, "DDSysInit"));
    auto sysFini = reinterpret_cast<StatusFn>(GetProcAddress(lib, "DDSysFini"));
    if (!sysInit || !sysFini) return false;
    if (!MoveFileExA(marker.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    body(sysInit, sysFini);
    return MoveFileExA(aside.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

} // namespace support
