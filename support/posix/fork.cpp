// POSIX backend of support/fork.h.
#include "support/fork.h"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/process.h"

namespace support {
namespace {

int WaitForked(pid_t pid) {
    Process child{pid, static_cast<uint32_t>(pid)};
    return WaitExit(child);
}

} // namespace

int RunForkedChild(int (*body)(void *ctx), void *ctx) {
    const pid_t pid = fork();
    if (pid < 0) return kNoFork;
    if (pid == 0) std::exit(body(ctx));
    return WaitForked(pid);
}

bool ForkIdleChild(const std::string &path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i) SleepMs(10);
        unlink(path.c_str()); // says it has seen it
        _exit(0);
    }
    return true;
}

namespace {

constexpr int kNamespaceRefused = 125;

bool WriteFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// In the forked child: a mount namespace of its own (inside a user
// namespace of its own where that is what it takes), and a small tmpfs
// over /dev/shm with one page taken by a file when fewer than all are to
// be free (tmpfs has no size below one page).
bool MakeSmallShm(uint32_t pagesFree) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    const std::string options = "size=" + std::to_string((pagesFree + 1) * page) + ",mode=1777";
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return false;
    const int fd = open("/dev/shm/vtf-filler", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && posix_fallocate(fd, 0, page) == 0 && close(fd) == 0;
}

} // namespace

int RunSelfWithSmallShm(const std::vector<std::string> &args, uint32_t pagesFree) {
    const pid_t pid = fork();
    if (pid < 0) return kNoNamespace;
    if (pid == 0) {
        if (!MakeSmallShm(pagesFree)) _exit(kNamespaceRefused);
        std::vector<char *> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(kNamespaceRefused);
    }
    const int code = WaitForked(pid);
    return code == kNamespaceRefused ? kNoNamespace : code;
}

} // namespace support
