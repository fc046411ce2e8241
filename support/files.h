// Files and folders beyond std::filesystem: paths exactly as the library's
// file API sees them. One backend per system (posix/files.cpp,
// win32/files.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace support {

extern const char kSep; // '\\' or '/'
// The longest path the file API that the library uses accepts: MAX_PATH - 1
// for the Windows ANSI functions, PATH_MAX - 1 on POSIX.
extern const size_t kMaxPathLength;

// The current directory exactly as the library reads it; empty on failure.
std::string CurrentDir();
bool SetCurrentDir(const std::string &dir);
// The library's system directory: system32 on Windows, the folder of this
// program (where libvantrell.so sits beside it) on POSIX.
std::string SystemDir();
// Every regular file in `dir`, sorted, or `dir` itself when it is a file.
std::vector<std::string> InputFiles(const std::string &dir);
void RemoveFile(const std::string &path);

} // namespace support
