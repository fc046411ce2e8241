// POSIX: the semaphore's event and block are shared-memory objects named by
// the library's own naming rule.
#include "core_names.h"

#include <string>
#include <sys/mman.h>

#include "msect/msect_names.h"
#include "platform/posix/posix_names.h"

namespace vtt {

void DiscardSemaphoreObjects(const char *name) {
    for (const char *prefix : {vt::kMSectEventPrefix, vt::kMSectBlockPrefix}) {
        char objectName[300];
        if (vt::os::posix::ObjectName(objectName, sizeof objectName, (std::string(prefix) + name).c_str()))
            shm_unlink(objectName);
    }
}

void PretendOtherThreadsEnded() {}

} // namespace vtt
