// POSIX: the trace file is grown with ftruncate and mapped MAP_SHARED. Other
// processes may trace into the same file: growing and cutting take the
// file's flock, so that no process cuts what another has mapped (a write
// there would fault).
#include <cerrno>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spy_os.h"

namespace spy::os {
namespace {

struct FileLock {
    explicit FileLock(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd_, LOCK_UN); }
    int fd_;
};

} // namespace

bool TraceFileLength(std::FILE *f, uint64_t &length) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return false;
    length = static_cast<uint64_t>(st.st_size);
    return true;
}

bool MapTraceSpan(std::FILE *f, uint64_t offset, size_t length, TraceView &view) {
    const int fd = fileno(f);
    {
        FileLock lock(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        const uint64_t end = offset + length;
        if (static_cast<uint64_t>(st.st_size) < end && ftruncate(fd, static_cast<off_t>(end)) != 0) return false;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t aligned = offset / page * page;
    const size_t size = length + static_cast<size_t>(offset - aligned);
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return false;
    view.base = base;
    view.size = size;
    view.at = static_cast<char *>(base) + (offset - aligned);
    return true;
}

void UnmapTraceSpan(TraceView &view) {
    if (view.base) munmap(view.base, view.size);
    view = TraceView{};
}

void CutTraceFile(std::FILE *f, uint64_t grownTo, uint64_t length) {
    const int fd = fileno(f);
    FileLock lock(fd);
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == grownTo)
        (void)!ftruncate(fd, static_cast<off_t>(length));
}

void PrepareTraceSpan(char *at, size_t n) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) / page * page;
    // Older kernels refuse the advice: the first writes then fault as before.
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)n;
#endif
}

} // namespace spy::os
