// POSIX backend of support/shared_memory.h.
#include "support/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace support {
namespace {

// Turns a file or a named shared memory object into a shared read/write mapping. Both kinds end in
// MapFd, and creation goes through SizeAndMap first to set the length.
std::string ObjName(const std::string &name) { return "/" + name; }

void *MapFd(int fd, size_t size) {
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor, so fd is closed whether or not mmap worked.
    close(fd);
    return view == MAP_FAILED ? nullptr : view;
}

// A fresh descriptor sized to `size`, mapped; the descriptor is closed.
void *SizeAndMap(int fd, size_t size) {
    if (fd < 0) return nullptr;
    // O_TRUNC has emptied the object, and growing it from zero length makes every byte read as
    // zero.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    return MapFd(fd, size);
}

} // namespace

void *MapSharedFile(const std::string &path, size_t size, bool create) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    // A failed open passes -1 on, which SizeAndMap turns into null.
    if (create) return SizeAndMap(fd, size);
    return fd < 0 ? nullptr : MapFd(fd, size);
}

void *SharedCreate(const std::string &name, size_t size) {
    return SizeAndMap(shm_open(ObjName(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600), size);
}

void *SharedOpen(const std::string &name, size_t size) {
    const int fd = shm_open(ObjName(name).c_str(), O_RDWR, 0);
    return fd < 0 ? nullptr : MapFd(fd, size);
}

void SharedClose(void *view, size_t size) { munmap(view, size); }
void SharedRemove(const std::string &name) { shm_unlink(ObjName(name).c_str()); }

} // namespace support
