// Windows: regular files, folders and links only; no owners, FIFOs or
// device nodes to make.
#include "file_kinds.h"

#include <filesystem>
#include <windows.h>

namespace ddt {

// Answers what a path names from two sources: the standard library gives existence and kind, and
// an opened handle gives the link count. A path that is missing or cannot be examined returns the
// default FileInfo. The other functions ignore their arguments and return fixed values.
FileInfo Inspect(const std::string &path) {
    namespace fs = std::filesystem;
    FileInfo info;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return info;
    info.exists = true;
    info.kind = fs::is_symlink(st)        ? FileInfo::Link
                : fs::is_regular_file(st) ? FileInfo::Regular
                : fs::is_directory(st)    ? FileInfo::Folder
                                          : FileInfo::Other;
    // The C library's st_nlink is always 1 here; the system tells.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION byHandle{};
    // Backup semantics let the open succeed on a folder too. If the open or the query fails, links
    // keeps its default.
    if (h != INVALID_HANDLE_VALUE) {
        if (GetFileInformationByHandle(h, &byHandle)) info.links = byHandle.nNumberOfLinks;
        CloseHandle(h);
    }
    return info;
}

bool MayChangeOwners() { return false; }
uint32_t OtherUser() { return 0; }
bool SetOwner(const std::string &, uint32_t) { return false; }
bool SetMode(const std::string &, uint32_t) { return false; }
bool MakeFifo(const std::string &) { return false; }
bool MakeNullDevice(const std::string &) { return false; }
int OpenFifoReader(const std::string &) { return -1; }
std::string DrainFifo(int) { return {}; }

} // namespace ddt
