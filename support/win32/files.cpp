// Win32 backend of support/files.h (also run under Wine).
#include "support/files.h"

#include <algorithm>

#include "platform/win32/win32_windows.h"

namespace support {

// Wraps the ANSI path calls of Windows, and turns one path, be it a file or a directory, into a
// sorted list of the files it stands for.
const char kSep = '\\';
// MAX_PATH counts the terminating null, so its 260 leaves 259 characters.
const size_t kMaxPathLength = MAX_PATH - 1;

std::string CurrentDir() {
    char buf[4096];
    const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    // For a buffer too small the call returns the size it needs, not a length, so that case and 0
    // both end as an empty string.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool SetCurrentDir(const std::string &dir) { return SetCurrentDirectoryA(dir.c_str()) != 0; }

std::string SystemDir() {
    char buf[MAX_PATH];
    const UINT n = GetSystemDirectoryA(buf, sizeof buf);
    return std::string(buf, n);
}

std::vector<std::string> InputFiles(const std::string &dir) {
    const DWORD attrs = GetFileAttributesA(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {};
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {dir};
    std::vector<std::string> files;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(dir + "\\" + data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    // The search yields names in the file system's own order; sorting makes the result independent
    // of it.
    std::sort(files.begin(), files.end());
    return files;
}

void RemoveFile(const std::string &path) { DeleteFileA(path.c_str()); }

} // namespace support
