// Folders: the system directory, the current one, and the plug-in files
// in a folder.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

#include <cstdio>

namespace vt::os {

// Answers folder questions through the ANSI Win32 calls, reporting failure as false or, for the
// plug-in listing, by never calling found. A path that does not fit its buffer is refused, not cut
// short.
const char kDirSep = '\\';
const char kPluginPattern[] = "SD*.dll";

bool SystemDirectory(char *buf, size_t size) {
    UINT n = GetSystemDirectoryA(buf, static_cast<UINT>(size));
    // When the buffer is too small, n is the size needed with the terminator: a 19-character path
    // gives 19 on success, but 20 if size is 19.
    return n != 0 && n < size;
}

bool OwnLibraryPresent(const char *systemDir) {
    char path[MAX_PATH + 512];
    int n = std::snprintf(path, sizeof path, "%s\\vantrell.dll", systemDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

bool CurrentDirectory(char *buf, size_t size) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), buf);
    return n != 0 && n < size;
}

void ListPluginFiles(const char *dir, void (*found)(const char *name, void *ctx), void *ctx) {
    char pattern[MAX_PATH + 512];
    int n = std::snprintf(pattern, sizeof pattern, "%s\\%s", dir, kPluginPattern);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // The name comes without dir, and the next find overwrites data, so the callback must copy
        // what it keeps.
        found(data.cFileName, ctx);
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

bool PathsEqual(const char *a, const char *b) { return lstrcmpiA(a, b) == 0; }

} // namespace vt::os
