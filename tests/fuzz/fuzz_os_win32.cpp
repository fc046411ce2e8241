// Win32 backend of the fuzz target's OS helpers.
#include "fuzz_os.h"

#include <algorithm>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace vtfz {

// Finds a plug-in's control block through the module loader and lists a directory's files without
// descending into it. A failure comes back as null, an empty string or an empty list.
const char kPluginExt[] = ".dll";

tp::ControlBlock *LoadControl(const std::string &path) {
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) return nullptr;
    auto fn = reinterpret_cast<tp::ControlFn>(reinterpret_cast<void *>(GetProcAddress(lib, tp::kControlEntryName)));
    return fn ? fn() : nullptr;
}

std::string CurrentDir() {
    char buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    // Zero means failure. When the buffer is too small, n is the size needed, terminator included,
    // so it is at least sizeof buf and buf holds no path.
    return n && n < sizeof buf ? buf : "";
}

std::vector<std::string> InputFiles(const std::string &dir) {
    DWORD attrs = GetFileAttributesA(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {};
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {dir};
    std::vector<std::string> files;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    // FindFirstFileA has already filled data, so the first entry is handled before asking for the
    // next.
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(dir + "\\" + data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vtfz
