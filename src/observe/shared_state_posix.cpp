// POSIX: the section and the semaphore blocks are shared-memory objects,
// named as the loaded library names them (after its folder).
#include "observe/shared_state.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "msect/msect_names.h"
#include "platform/os.h"
#include "platform/posix/posix_names.h"
#include "platform/tool_anchor.h"

namespace vt::observe {
namespace {

void *MapObject(const void *code, const char *name, size_t size, bool writable, std::string *why) {
    // The anchor has to be set before ObjectName runs: the name carries a hash of the folder
    // holding the anchored code, which by default is this layer's own code and not the library
    // asked about.
    os::AnchorTo(code);
    char objectName[300];
    if (!os::posix::ObjectName(objectName, sizeof objectName, name)) {
        if (why) *why = "the library's folder cannot be found";
        return nullptr;
    }
    // Without O_CREAT a missing object is an error, so looking for a section never makes an empty
    // one.
    const int fd = shm_open(objectName, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = std::string("no shared memory object ") + objectName;
        return nullptr;
    }
    void *view = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor.
    close(fd);
    if (view == MAP_FAILED) {
        if (why) *why = "cannot map it";
        return nullptr;
    }
    return view;
}

} // namespace

SharedSection *FindSharedSection(const void *code, bool writable, std::string *why) {
    return static_cast<SharedSection *>(MapObject(code, "VANTREL", sizeof(SharedSection), writable, why));
}

void *MapSemaphoreBlock(const void *code, const char *name, size_t size) {
    // The joined string is a temporary that lives until MapObject returns, long enough for its
    // c_str().
    return MapObject(code, (std::string(kMSectBlockPrefix) + name).c_str(), size, true, nullptr);
}

bool HoldAttachLock(const void *code) {
    os::AnchorTo(code);
    char objectName[300];
    if (!os::posix::ObjectName(objectName, sizeof objectName, "VANTREL.attach")) return false;
    const int fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0);
    // Waits while another process holds the lock. The descriptor stays open on success, since
    // closing it would release the flock.
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
}

} // namespace vt::observe
