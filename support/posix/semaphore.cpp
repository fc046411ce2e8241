// POSIX backend of support/semaphore.h: named POSIX semaphores live in
// shared memory and work across processes.
#include "support/semaphore.h"

#include <fcntl.h>
#include <semaphore.h>

namespace support {

// Wraps named POSIX semaphores as opaque handles. Closing a handle leaves the name in place for
// others to open, until SemRemove unlinks it.
const char kSemKind[] = "process-shared POSIX semaphore";

namespace {
std::string ObjName(const std::string &name) { return "/" + name; }
} // namespace

Sem SemCreate(const std::string &name, unsigned initial) {
    // O_EXCL fails on a name that still exists, so a leftover one is unlinked first.
    sem_unlink(ObjName(name).c_str());
    sem_t *s = sem_open(ObjName(name).c_str(), O_CREAT | O_EXCL, 0600, initial);
    return s == SEM_FAILED ? nullptr : s;
}

Sem SemOpen(const std::string &name) {
    sem_t *s = sem_open(ObjName(name).c_str(), 0);
    return s == SEM_FAILED ? nullptr : s;
}

void SemWait(Sem sem) {
    // A signal can interrupt sem_wait before it takes a count, hence the retry.
    while (sem_wait(static_cast<sem_t *>(sem)) != 0) {
    }
}
void SemPost(Sem sem) { sem_post(static_cast<sem_t *>(sem)); }
void SemClose(Sem sem) { sem_close(static_cast<sem_t *>(sem)); }
void SemRemove(const std::string &name) { sem_unlink(ObjName(name).c_str()); }

} // namespace support
