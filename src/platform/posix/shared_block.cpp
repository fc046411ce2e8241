// Named shared memory: POSIX shared memory objects, or an anonymous shared
// mapping for a block private to the process.
#include "platform/os.h"
#include "platform/posix/posix_names.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vt::os {

bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out, bool &existed) {
    existed = false;
    void *view = MAP_FAILED;
    if (!name) {
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    } else {
        char objectName[300];
        if (!posix::ObjectName(objectName, sizeof objectName, name)) return false;
        bool created = false;
        int fd = posix::OpenOwnedObject(objectName, created);
        if (fd < 0) return false;
        // Both sides size the object: an opener may get there before the
        // creator has, and touching a zero-length mapping would fault.
        if (posix::ReservePages(fd, size))
            view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        existed = !created;
    }
    if (view == MAP_FAILED) return false;
    out.view = view;
    out.size = size;
    return true;
}

void SharedBlockClose(SharedBlock &block) {
    if (block.view) munmap(block.view, block.size);
    block = SharedBlock{};
}

} // namespace vt::os
