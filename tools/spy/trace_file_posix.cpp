// POSIX: the trace file is opened without following a symlink in its last
// component, made 0600 when new (O_EXCL, so a name planted meanwhile is not
// taken over), and appended to only when it is a regular file of this
// process's user with one name. Folders on the way are the user's choice.
// Read as well as write: a shared mapping of the file needs both.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spy_os.h"

namespace spy::os {

std::FILE *OpenTraceFile(const std::string &path, std::string &why) {
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)
        // O_NONBLOCK: a FIFO without a reader fails at once instead of
        // holding the program; a FIFO with one is refused below.
        fd = open(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader, or a device or socket.
        why = errno == ELOOP ? "it is a symbolic link" : errno == ENXIO ? "it is not a regular file" : std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != geteuid())
        why = "it belongs to another user";
    else if (st.st_nlink != 1)
        why = "it has other names (hard links)";
    if (why.empty()) {
        fcntl(fd, F_SETFL, O_APPEND);
        if (std::FILE *f = fdopen(fd, "a+b")) return f;
        why = std::strerror(errno);
    }
    close(fd);
    return nullptr;
}

bool AppendToTrace(std::FILE *f, const char *data, size_t n) {
    const int fd = fileno(f);
    while (n > 0) {
        const ssize_t done = write(fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace spy::os
