// POSIX probe: the section and the semaphore blocks are named shared-memory
// objects, named as the loaded library names them.
#include "probe.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix_names.h"
#include "vantrell.h"

namespace vtf {
namespace {

void *MapObject(const char *name, size_t size) {
    // The names depend on the folder of the loaded libvantrell.so.
    vt::os::AnchorTo(reinterpret_cast<const void *>(&DDSysInit));
    char objectName[300];
    if (!vt::os::posix::ObjectName(objectName, sizeof objectName, name)) return nullptr;
    int fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : view;
}

} // namespace

vt::SharedSection *ProbeSection() {
    static auto *section = static_cast<vt::SharedSection *>(MapObject("VANTREL", sizeof(vt::SharedSection)));
    return section;
}

vt::MSectBlock *ProbeMSect(const char *name) {
    return static_cast<vt::MSectBlock *>(
        MapObject((std::string("ZPA_MSECT_MMF_") + name).c_str(), sizeof(vt::MSectBlock)));
}

bool ProbeTakeAttachLock() {
    vt::os::AnchorTo(reinterpret_cast<const void *>(&DDSysInit));
    char objectName[300];
    if (!vt::os::posix::ObjectName(objectName, sizeof objectName, "VANTREL.attach")) return false;
    const int fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
}

} // namespace vtf
