// The named shared memory objects: their names per user and installation,
// opening them owner-only, reserving their pages.
#include "platform/os.h"
#include "platform/posix/posix_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::os::posix {

bool g_discardStale = false;

namespace {
// Objects are kept apart per user and per folder the library is loaded
// from: two installations (or two build trees) never share a section, as two
// copies of the Windows DLL never share theirs. The folder is taken in its
// canonical spelling: programs that reach one file by different paths (an
// rpath of $ORIGIN/../lib and an absolute one) must meet.
uint64_t InstallationKey() {
    static const uint64_t key = [] {
        char dir[4096], real[PATH_MAX];
        uint64_t h = 1469598103934665603ull; // FNV-1a
        const char *folder = nullptr;
        if (SystemDirectory(dir, sizeof dir)) folder = realpath(dir, real) ? real : dir;
        if (folder)
            for (const char *p = folder; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        return h;
    }();
    return key;
}
} // namespace

bool ObjectName(char *out, size_t size, const char *name) {
    int n = std::snprintf(out, size, "/%s.%u.%016llx", name, static_cast<unsigned>(geteuid()),
                          static_cast<unsigned long long>(InstallationKey()));
    return n > 0 && static_cast<size_t>(n) < size;
}

int OpenOwnedObject(const char *name, bool &created) {
    if (g_discardStale) shm_unlink(name);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ftruncate alone reserves nothing on tmpfs: with /dev/shm full, the first
// store into the mapping would raise SIGBUS. posix_fallocate sizes the
// object and takes its pages now, or fails.
bool ReservePages(int fd, size_t size) {
    return posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
}

} // namespace vt::os::posix
