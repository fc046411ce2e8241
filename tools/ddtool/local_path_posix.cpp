// POSIX: paths walked name by name with a folder descriptor, so that what
// was checked is what is opened, and local input files opened through it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "ddtool.h"
#include "local_path.h"

namespace ddtool {
namespace {

constexpr long kProcMagic = 0x9fa0; // PROC_SUPER_MAGIC
constexpr int kMaxLinks = 40;       // as the kernel's own bound

void Split(const std::string &path, std::deque<std::string> &parts, bool front) {
    std::deque<std::string> got;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) got.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (front)
        parts.insert(parts.begin(), got.begin(), got.end());
    else
        parts.insert(parts.end(), got.begin(), got.end());
}

bool OnProc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// The kernel's rule for protected links: in a sticky folder that others
// may write, only links of the caller or of the folder's owner are followed.
bool MayFollow(int dir, const struct stat &link) {
    struct stat d;
    if (fstat(dir, &d) != 0) return false;
    const bool openToAll = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !openToAll || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

// Whether `dir` is this process's own /proc/self/fd.
bool IsOwnFdFolder(int dir) {
    struct stat a, b;
    return fstat(dir, &a) == 0 && stat("/proc/self/fd", &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

LocalPath::~LocalPath() {
    if (dir >= 0) close(dir);
}

bool WalkPath(const std::string &path, LocalPath &out, std::string &why) {
    if (path.empty()) return why = "no such file", false;
    std::deque<std::string> parts;
    Split(path, parts, false);
    int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return why = std::strerror(errno), false;
    auto fail = [&](const std::string &reason) {
        close(dir);
        why = reason;
        return false;
    };
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        if (name == "." && !last) continue;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                out.dir = dir, out.name = name;
                return true;
            }
            return fail(errno == ENOENT ? "no such file" : std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail("too many levels of links");
            if (OnProc(dir)) {
                // /proc's links name what a process has open; they are the
                // kernel's, and are followed by the kernel alone.
                if (last) {
                    out.dir = dir, out.name = name, out.exists = true, out.mode = st.st_mode;
                    out.procLink = true;
                    char *end = nullptr;
                    const long fd = std::strtol(name.c_str(), &end, 10);
                    if (end && *end == '\0' && fd >= 0 && fd <= INT_MAX && IsOwnFdFolder(dir))
                        out.ownFd = static_cast<int>(fd);
                    return true;
                }
                const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (next < 0) return fail(std::strerror(errno));
                close(dir);
                dir = next;
                continue;
            }
            if (!MayFollow(dir, st))
                return fail("is a link of another user (uid " + std::to_string(st.st_uid) +
                            ") in a folder open to all: not followed");
            char text[PATH_MAX];
            const ssize_t n = readlinkat(dir, name.c_str(), text, sizeof text - 1);
            if (n < 0) return fail(std::strerror(errno));
            const std::string to(text, static_cast<size_t>(n));
            if (!to.empty() && to[0] == '/') {
                const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(std::strerror(errno));
                close(dir);
                dir = root;
            }
            Split(to, parts, true);
            continue;
        }
        if (last) {
            out.dir = dir, out.name = name, out.exists = true, out.mode = st.st_mode;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) return fail(name + " is not a folder");
        const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(std::strerror(errno));
        close(dir);
        dir = next;
    }
    // The path ends in a folder ("/", ".", "a/..").
    out.dir = dir, out.name = ".", out.exists = true, out.mode = S_IFDIR;
    return true;
}

std::FILE *OpenLocalInput(const std::string &path, std::string &why) {
    LocalPath p;
    if (!WalkPath(path, p, why)) return nullptr;
    if (!p.exists) return why = "no such file", nullptr;
    if (S_ISDIR(p.mode)) return why = "is a folder, not a file", nullptr;
    // Not waiting on a FIFO without a writer; not following the last name
    // (it was checked as it is).
    const int fd = openat(p.dir, p.name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (p.procLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return why = std::string("cannot be opened: ") + std::strerror(errno), nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file";
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *f = fdopen(fd, "rb");
    if (!f) {
        why = std::string("cannot be opened: ") + std::strerror(errno);
        close(fd);
    }
    return f;
}

} // namespace ddtool
