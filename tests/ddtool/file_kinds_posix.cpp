// POSIX file kinds for the ddtool tests.
#include "file_kinds.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ddt {

FileInfo Inspect(const std::string &path) {
    FileInfo info;
    struct stat st;
    // lstat does not follow a symbolic link, so a dangling link still counts as existing; any
    // failure, not just a missing path, returns the defaults.
    if (lstat(path.c_str(), &st) != 0) return info;
    info.exists = true;
    info.kind = S_ISREG(st.st_mode)   ? FileInfo::Regular
                : S_ISLNK(st.st_mode) ? FileInfo::Link
                : S_ISDIR(st.st_mode) ? FileInfo::Folder
                : S_ISFIFO(st.st_mode) ? FileInfo::Fifo
                : S_ISCHR(st.st_mode) ? FileInfo::CharDevice
                                      : FileInfo::Other;
    // Drops the file type bits but keeps setuid, setgid and sticky: 0104755 becomes 04755.
    info.mode = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.inode = st.st_ino;
    info.device = st.st_dev;
    info.links = static_cast<uint32_t>(st.st_nlink);
    return info;
}

bool MayChangeOwners() { return geteuid() == 0; }

uint32_t OtherUser() {
    const passwd *nobody = getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

bool SetOwner(const std::string &path, uint32_t uid) {
    // A group of -1 leaves the group unchanged.
    return lchown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

bool SetMode(const std::string &path, uint32_t mode) { return chmod(path.c_str(), mode) == 0; }

bool MakeFifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }

bool MakeNullDevice(const std::string &path) {
    // The umask still applies: under 022 the node gets 0644.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

int OpenFifoReader(const std::string &path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK); }

// Relies on the O_NONBLOCK set by OpenFifoReader: once the FIFO is empty, read gives -1 if a
// writer still has it open and 0 if none does, and either ends the loop.
std::string DrainFifo(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

} // namespace ddt
