// Win32 side of ImageFile: positioned ReadFile/WriteFile with
// FlushFileBuffers, LockFileEx on a byte past any image for the drive lock.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "image_file.h"

namespace sdsim {
namespace {

// Does positioned, flushed I/O on an image through one handle, fd_, and takes the drive lock
// through a second, lock_. Both are kept as intptr_t with -1 for closed, and this cast turns them
// back into a HANDLE for each call. Open replaces whatever was open and keeps both handles or
// neither, and Create makes an empty file and then goes through Open. The lock methods must all
// name the same byte, which LockRange supplies. The remaining functions find folders and put
// system errors into words.
HANDLE H(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// The lock sits far beyond the data, so it never blocks reads and writes of
// the image itself (Windows byte-range locks are mandatory).
OVERLAPPED LockRange() {
    OVERLAPPED ov{};
    ov.Offset = 0;
    ov.OffsetHigh = 0x7FFFFFFF;
    return ov;
}

// The handles are opened without FILE_FLAG_OVERLAPPED, so this structure only carries the position
// and the calls still finish before they return. Offset 0x100000200 splits into OffsetHigh 1 and
// Offset 0x200.
OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// Sharing both read and write lets the second handle, and other processes, open the same file.
// Delete is not shared, so the image cannot be deleted or renamed while it is open.
intptr_t OpenShared(const std::string &path, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

} // namespace

bool ImageFile::Open(const std::string &path) {
    Close();
    intptr_t fd = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (fd == -1) return false;
    intptr_t lock = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (lock == -1) {
        CloseHandle(H(fd));
        return false;
    }
    fd_ = fd;
    lock_ = lock;
    return true;
}

bool ImageFile::Create(const std::string &path) {
    Close();
    intptr_t fd = OpenShared(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (fd == -1) return false;
    CloseHandle(H(fd));
    return Open(path);
}

void ImageFile::Close() {
    if (fd_ != -1) CloseHandle(H(fd_));
    if (lock_ != -1) CloseHandle(H(lock_)); // drops the lock too
    fd_ = lock_ = -1;
    locked_ = false;
}

bool ImageFile::Size(uint64_t &out) const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(fd_), &size)) return false;
    out = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool ImageFile::ReadAt(uint64_t offset, void *buf, size_t len) const {
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        OVERLAPPED ov = At(offset);
        // ReadFile counts in a 32-bit DWORD, so a longer size_t length goes in pieces of at most 1
        // GiB: 2.5 GiB takes passes of 1, 1 and 0.5 when each is read in full.
        DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len), n = 0;
        if (!ReadFile(H(fd_), p, chunk, &n, &ov) || n == 0) return false;
        p += n, offset += n, len -= n;
    }
    return true;
}

bool ImageFile::WriteAt(uint64_t offset, const void *buf, size_t len) {
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        OVERLAPPED ov = At(offset);
        DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len), n = 0;
        if (!WriteFile(H(fd_), p, chunk, &n, &ov) || n == 0) return false;
        p += n, offset += n, len -= n;
    }
    // The flush comes once, after the last piece, and its failure fails the whole write.
    return FlushFileBuffers(H(fd_)) != 0;
}

bool ImageFile::TryLock() {
    if (locked_) return true;
    OVERLAPPED ov = LockRange();
    locked_ = LockFileEx(H(lock_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &ov) != 0;
    return locked_;
}

void ImageFile::Unlock() {
    if (!locked_) return;
    OVERLAPPED ov = LockRange();
    UnlockFileEx(H(lock_), 0, 1, 0, &ov);
    locked_ = false;
}

// Call this only while locked_ is false: Windows lets a shared lock overlap an exclusive one taken
// through the same handle, and the unlock below would then release the exclusive one.
bool ImageFile::LockedElsewhere() const {
    OVERLAPPED ov = LockRange();
    if (!LockFileEx(H(lock_), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
    ov = LockRange();
    UnlockFileEx(H(lock_), 0, 1, 0, &ov);
    return false;
}

std::string PluginFolder() {
    HMODULE self = nullptr;
    // The address flag finds the module holding this function, not the host program; the refcount
    // flag means there is no handle to free afterwards.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&PluginFolder), &self))
        return {};
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    // A result equal to the buffer size means the path was cut short, so no folder is returned.
    if (n == 0 || n >= sizeof path) return {};
    std::string file(path, n);
    const size_t sep = file.find_last_of("\\/");
    return sep == std::string::npos ? std::string(".") : file.substr(0, sep);
}

// The temporary folder Windows gives each user (%TMP%, %TEMP%, else the
// profile's) is that user's own already.
std::string PrivateImageFolder() {
    char path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof path, path);
    if (n == 0 || n >= sizeof path) return {};
    std::string folder(path, n);
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

// Creates nothing: the folder must already exist, and why is set only on failure.
bool PreparePrivateFolder(const std::string &folder, std::string &why) {
    const DWORD attrs = GetFileAttributesA(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "the temporary folder " + folder + " is missing";
        return false;
    }
    return true;
}

std::string LastSystemError() {
    // Read first, before another call can replace the thread's last error.
    const DWORD code = GetLastError();
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
    return "error " + std::to_string(code) + (n ? std::string(": ") + text : std::string());
}

} // namespace sdsim
