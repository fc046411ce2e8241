// POSIX: ddtool's output files. Every step works on the folder descriptor
// the path walk ended in, so a name swapped meanwhile is not written
// through; the temporary file is made owner-only and never follows a link.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ddtool.h"
#include "local_path.h"

namespace ddtool {

enum class Way { Replace, InPlace, Straight };

struct OutputFile::State {
    LocalPath path;
    Way way = Way::Replace;
    int fd = -1;             // the temporary file, or the target written straight
    std::string temp;        // its name in path.dir; empty once gone
    bool existed = false;    // the target was there (its mode and owner below)
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t written = 0;
    bool toStdout = false;
};

namespace {

constexpr time_t kLeftoverAge = 60; // seconds still before a leftover is taken

std::string Reason() { return std::strerror(errno); }

void Refuse(const std::string &path, const std::string &why) {
    std::fprintf(stderr, "ddtool: %s: %s\n", path.c_str(), why.c_str());
}

mode_t CurrentUmask() {
    // Read, not set: setting it even for a moment would race other threads.
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return static_cast<mode_t>(mask);
            }
        std::fclose(f);
    }
    return 022;
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= static_cast<size_t>(w);
    }
    return true;
}

// "<name>.ddtool-<pid>-<8 hex>.tmp": the pid of the process that made it.
bool LeftoverPid(const char *name, pid_t &pid) {
    const char *at = std::strstr(name, ".ddtool-");
    if (!at) return false;
    unsigned long p;
    unsigned hex;
    char tail[8];
    int used = 0;
    if (std::sscanf(at, ".ddtool-%lu-%8x%7s%n", &p, &hex, tail, &used) != 3 ||
        std::strcmp(tail, ".tmp") != 0 || at[used] != '\0')
        return false;
    pid = static_cast<pid_t>(p);
    return pid > 0;
}

// Temporary files of ddtool processes that no longer run, this user's own
// regular files that have been still a while, are removed; anything else
// (another user's, a link, a live process's) is left alone.
void RemoveLeftovers(int dir) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (!d) return void(close(fd));
    const time_t now = std::time(nullptr);
    while (const dirent *e = readdir(d)) {
        pid_t pid;
        if (!LeftoverPid(e->d_name, pid) || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < kLeftoverAge)
            continue;
        unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
}

// A socket file takes a connection, not open().
int ConnectSocket(int dir, const std::string &name) {
    const int at = openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(at) + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int s = -1;
    if (path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            const int err = errno;
            close(s);
            s = -1;
            errno = err;
        }
    }
    const int err = errno;
    close(at);
    errno = err;
    return s;
}

} // namespace

OutputFile::OutputFile(const std::string &target) : target_(target), state_(new State) {}

OutputFile::~OutputFile() {
    if (state_->fd >= 0) close(state_->fd);
    if (!state_->temp.empty()) unlinkat(state_->path.dir, state_->temp.c_str(), 0);
    delete state_;
}

bool OutputFile::Open() {
    State &s = *state_;
    if (target_ == "-") {
        s.way = Way::Straight;
        s.fd = dup(STDOUT_FILENO);
        if (s.fd < 0) return Refuse("standard output", Reason()), false;
        s.toStdout = true;
        return true;
    }
    std::string why;
    if (!WalkPath(target_, s.path, why)) return Refuse(target_, why), false;
    if (s.path.exists && S_ISDIR(s.path.mode)) return Refuse(target_, "is a folder, not a file"), false;

    if (s.path.procLink || (s.path.exists && !S_ISREG(s.path.mode))) {
        s.way = Way::Straight;
        if (s.path.ownFd >= 0) {
            // This process's own descriptor: shared, so the bytes land where
            // it writes (a terminal, a pipe, or the end of a redirected file).
            s.fd = dup(s.path.ownFd);
        } else if (S_ISSOCK(s.path.mode)) {
            s.fd = ConnectSocket(s.path.dir, s.path.name);
        } else {
            s.fd = openat(s.path.dir, s.path.name.c_str(),
                          O_WRONLY | O_NOCTTY | O_CLOEXEC | (s.path.procLink ? O_APPEND : O_NOFOLLOW));
        }
        if (s.fd < 0) return Refuse(target_, "cannot be opened: " + Reason()), false;
        struct stat a, b;
        s.toStdout = fstat(s.fd, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev &&
                     a.st_ino == b.st_ino;
        return true;
    }

    if (s.path.exists) {
        struct stat st;
        if (fstatat(s.path.dir, s.path.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return Refuse(target_, "changed while being looked at"), false;
        s.existed = true;
        s.mode = st.st_mode & 07777;
        s.uid = st.st_uid, s.gid = st.st_gid;
        if (st.st_nlink > 1) {
            // Written in place: the other names keep showing the same file.
            // Checked now, so that a file ddtool may not write is told
            // before the card is read.
            s.way = Way::InPlace;
            const int probe = openat(s.path.dir, s.path.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (probe < 0) return Refuse(target_, "cannot be written: " + Reason()), false;
            close(probe);
        }
    } else {
        s.mode = 0666 & ~CurrentUmask();
    }

    RemoveLeftovers(s.path.dir);
    // Beside the target, so that the rename stays on one file system.
    std::random_device rd;
    for (int attempt = 0; attempt < 8 && s.fd < 0; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".ddtool-%ld-%08x.tmp", static_cast<long>(getpid()),
                      static_cast<unsigned>(rd()));
        const std::string temp = s.path.name + suffix;
        s.fd = openat(s.path.dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s.fd >= 0) s.temp = temp;
        else if (errno != EEXIST) break;
    }
    if (s.fd < 0) return Refuse(target_, "cannot write a file beside it: " + Reason()), false;
    return true;
}

bool OutputFile::Write(const uint8_t *data, size_t n) {
    State &s = *state_;
    if (WriteAll(s.fd, data, n)) {
        s.written += n;
        return true;
    }
    if (s.way == Way::Straight)
        Refuse(target_, "writing failed: " + Reason());
    else
        Refuse(target_, "writing " + s.temp + " failed: " + Reason() + "; " + target_ + " is as it was");
    return false;
}

bool OutputFile::Commit() {
    State &s = *state_;
    const int fd = s.fd;
    s.fd = -1;
    if (s.way == Way::Straight) {
        if (close(fd) != 0 && errno != EINTR) return Refuse(target_, "writing failed: " + Reason()), false;
        return true;
    }
    auto failed = [&](const std::string &what) {
        Refuse(target_, what + ": " + Reason() + "; " + target_ + " is as it was");
        close(fd);
        return false;
    };
    if (fsync(fd) != 0) return failed("writing " + s.temp + " failed");

    if (s.way == Way::InPlace) {
        const int to = openat(s.path.dir, s.path.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (to < 0) return failed("cannot be written");
        uint8_t chunk[64 * 1024];
        uint64_t at = 0;
        bool ok = true;
        while (ok && at < s.written) {
            const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
            ok = n > 0 && pwrite(to, chunk, static_cast<size_t>(n), static_cast<off_t>(at)) == n;
            at += ok ? static_cast<uint64_t>(n) : 0;
        }
        ok = ok && ftruncate(to, static_cast<off_t>(s.written)) == 0 && fsync(to) == 0;
        const int err = errno;
        ok = close(to) == 0 && ok;
        close(fd);
        if (!ok) {
            errno = err;
            Refuse(target_, "writing it in place failed after " + std::to_string(at) + " bytes: " +
                                Reason() + "; it is partly overwritten, read again");
            return false;
        }
        return true; // the destructor removes the temporary
    }

    // The old file's owner where this user may give it (root, or a group of
    // this user's), then its mode; a set-id bit only with its owner.
    mode_t mode = s.mode;
    if (s.existed && fchown(fd, s.uid, s.gid) != 0) mode &= 0777;
    if (fchmod(fd, mode) != 0) return failed("cannot set the mode of " + s.temp);
    if (close(fd) != 0) return failed("writing " + s.temp + " failed");
    if (renameat(s.path.dir, s.temp.c_str(), s.path.dir, s.path.name.c_str()) != 0)
        return failed("cannot replace it with " + s.temp);
    s.temp.clear();
    return true;
}

std::string OutputFile::AfterFailure() const {
    const std::string name = target_ == "-" ? "standard output" : target_;
    if (state_->way != Way::Straight || state_->written == 0)
        return state_->way == Way::Straight ? "nothing went to " + name : name + " is as it was";
    return std::to_string(state_->written) + " bytes went to " + name;
}

bool OutputFile::IsStdout() const { return state_->toStdout; }

} // namespace ddtool
