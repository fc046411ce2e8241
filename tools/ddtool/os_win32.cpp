// Win32 pieces of ddtool: console test, the loaded library, and its shared
// section, which is a section of the DLL's own image.
#include <cstring>
#include <io.h>
#include <string>

#include "ddtool.h"
#include "observe/shared_state.h"
#include "platform/win32/win32_windows.h"

namespace ddtool {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

namespace {

// Whether the image has the library's shared section.
bool HasSharedSection(HMODULE module) { return vt::observe::FindSharedSection(module, false) != nullptr; }

// The loaded library. With the call-trace spy beside the program, the
// module named vantrell.dll is the spy, which has no shared section; the
// library is the system directory's copy, which the spy loads (by its full
// path, as here) and forwards to.
HMODULE Library() {
    HMODULE lib = GetModuleHandleA("vantrell.dll");
    if (!lib || HasSharedSection(lib)) return lib;
    static HMODULE real = [] {
        char dir[MAX_PATH];
        const UINT n = GetSystemDirectoryA(dir, sizeof dir);
        return n > 0 && n < sizeof dir ? LoadLibraryA((std::string(dir, n) + "\\vantrell.dll").c_str())
                                       : HMODULE{};
    }();
    return real && HasSharedSection(real) ? real : lib;
}

} // namespace

const void *LibraryCode() {
    HMODULE lib = Library();
    return lib ? reinterpret_cast<const void *>(GetProcAddress(lib, "DDSysInit")) : nullptr;
}

std::string LoadedLibraryPath() {
    HMODULE lib = Library();
    char path[MAX_PATH];
    const DWORD n = lib ? GetModuleFileNameA(lib, path, sizeof path) : 0;
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::string LibraryVersion(std::string &source) {
    source = "version resource";
    const std::string path = LoadedLibraryPath();
    DWORD ignored = 0;
    const DWORD size = path.empty() ? 0 : GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return {};
    std::string block(size, '\0');
    VS_FIXEDFILEINFO *info = nullptr;
    UINT len = 0;
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&info), &len) || !info ||
        len < sizeof *info)
        return {};
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) +
           "." + std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

std::string OtherSystemCopy() {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return {};
    const std::string system = std::string(dir, n) + "\\vantrell.dll", loaded = LoadedLibraryPath();
    if (loaded.empty() || GetFileAttributesA(system.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return lstrcmpiA(system.c_str(), loaded.c_str()) == 0 ? std::string() : system;
}

// The library starts only from the system directory's copy; a copy loaded
// from anywhere else is a second lock table, so it is named for deletion.
std::string MissingLibraryFix(const std::string &systemDir) {
    std::string fix = "vantrell.dll is not in the system directory.\n"
                      "  Fix: copy vantrell.dll into the system directory " + systemDir;
    const std::string loaded = LoadedLibraryPath();
    const size_t slash = loaded.find_last_of("\\/");
    if (slash != std::string::npos && lstrcmpiA(loaded.substr(0, slash).c_str(), systemDir.c_str()) != 0)
        fix += ",\n  then delete the copy this program loaded, " + loaded +
               ",\n  so that every program uses the one copy";
    return fix + "\n  (see \"Deploying on Windows\" in README.md)";
}

// The loader maps the ".VANTREL" section of the one vantrell.dll file into
// every process that loads it; this process has, so the section's place in
// the image, from the PE section table, is the live shared data.
std::vector<std::string> ObjectsInTheWay() { return {}; }

const void *ViewSharedSection(std::string &why) {
    HMODULE lib = Library();
    if (!lib) {
        why = "vantrell.dll is not loaded";
        return nullptr;
    }
    return vt::observe::FindSharedSection(lib, false, &why);
}

} // namespace ddtool
