// POSIX side of ImageFile: pread/pwrite with fsync, flock for the drive lock.
#include "image_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sdsim {

// Keeps an image file open through two descriptors, fd_ for data and lock_ for flock alone, and
// locates the plug-in's own folder and a per-user one. Open fills both descriptors or neither, and
// Create makes an empty file and then goes through Open. Both start with Close, so a failure
// leaves the object closed, with -1 in each. TryLock, Unlock and LockedElsewhere all act on lock_,
// while locked_ records whether this object holds the lock.
bool ImageFile::Open(const std::string &path) {
    Close();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    int lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    lock_ = lock;
    return true;
}

// O_EXCL turns an existing file into a failure, so an image already there is not overwritten.
bool ImageFile::Create(const std::string &path) {
    Close();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return Open(path);
}

void ImageFile::Close() {
    if (fd_ != -1) ::close(static_cast<int>(fd_));
    if (lock_ != -1) ::close(static_cast<int>(lock_)); // drops the flock too
    fd_ = lock_ = -1;
    locked_ = false;
}

bool ImageFile::Size(uint64_t &out) const {
    struct stat st;
    if (::fstat(static_cast<int>(fd_), &st) != 0) return false;
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

// One pread may return fewer bytes than asked, so the loop goes on from where it stopped. Meeting
// the end of the file early gives 0 and counts as failure, with the buffer perhaps partly filled.
bool ImageFile::ReadAt(uint64_t offset, void *buf, size_t len) const {
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = ::pread(static_cast<int>(fd_), p, len, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n, offset += static_cast<uint64_t>(n), len -= static_cast<size_t>(n);
    }
    return true;
}

bool ImageFile::WriteAt(uint64_t offset, const void *buf, size_t len) {
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(static_cast<int>(fd_), p, len, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n, offset += static_cast<uint64_t>(n), len -= static_cast<size_t>(n);
    }
    // Success means the data was flushed too; a zero len still flushes.
    return ::fsync(static_cast<int>(fd_)) == 0;
}

bool ImageFile::TryLock() {
    if (locked_) return true;
    locked_ = ::flock(static_cast<int>(lock_), LOCK_EX | LOCK_NB) == 0;
    return locked_;
}

void ImageFile::Unlock() {
    if (locked_) ::flock(static_cast<int>(lock_), LOCK_UN);
    locked_ = false;
}

// Call this only while locked_ is false: on the same descriptor the shared request would convert
// our own exclusive lock, and the unlock would then drop it.
bool ImageFile::LockedElsewhere() const {
    // A shared lock is refused exactly while someone holds the exclusive one.
    if (::flock(static_cast<int>(lock_), LOCK_SH | LOCK_NB) != 0) return true;
    ::flock(static_cast<int>(lock_), LOCK_UN);
    return false;
}

// Looking up this function's own address names the plug-in's library, not the host program.
std::string PluginFolder() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<const void *>(&PluginFolder), &info) == 0 || !info.dli_fname)
        return {};
    std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::string PrivateImageFolder() {
    // The login session's own folder, made by the system for this user alone.
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run && run[0] == '/') return run;
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    return (tmp / ("SDSim-" + std::to_string(::getuid()))).string();
}

bool PreparePrivateFolder(const std::string &folder, std::string &why) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the folder " + folder + ": " + LastSystemError();
        return false;
    }
    // Whoever made it, it must be ours and closed to others: in a shared
    // temporary folder another user could have made it first.
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a suitable folder fails the S_ISDIR test
    // below.
    if (::lstat(folder.c_str(), &st) != 0) {
        why = "cannot look at the folder " + folder + ": " + LastSystemError();
        return false;
    }
    // Mode 0755 & 077 leaves 055 and is refused; 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        why = folder + " is not a folder of this user's alone (mode 0700): not used";
        return false;
    }
    return true;
}

std::string LastSystemError() { return std::strerror(errno); }

} // namespace sdsim
