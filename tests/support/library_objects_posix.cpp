// POSIX: the semaphore's objects in /dev/shm under the installation's
// names, and the liveness byte locked.
#include "library_objects.h"

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "msect/msect_names.h"
#include "platform/os.h"
#include "platform/posix/posix_names.h"

namespace vtt {

std::string LibraryObjectsAmiss(const char *semaphore, uint32_t procID) {
    std::string amiss;
    for (const char *prefix : {vt::kMSectEventPrefix, vt::kMSectBlockPrefix}) {
        char name[300];
        const std::string object = std::string(prefix) + semaphore;
        const int fd = vt::os::posix::ObjectName(name, sizeof name, object.c_str()) ? shm_open(name, O_RDWR, 0) : -1;
        if (fd < 0) amiss += object + ": not found\n";
        else close(fd);
    }
    if (!vt::os::ProcessAlive(procID)) amiss += "liveness of ProcID " + std::to_string(procID) + ": not found\n";
    return amiss;
}

} // namespace vtt
