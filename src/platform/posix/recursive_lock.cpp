// The recursive lock: a recursive pthread mutex.
#include "platform/os.h"

#include <pthread.h>

namespace vt::os {

// Keeps a pthread mutex inside the lock's own storage_ bytes, so Create must run before Lock or
// Unlock and Destroy comes last; a platform whose mutex is larger than 64 bytes fails to build
// here.
static_assert(sizeof(pthread_mutex_t) <= 64);

void RecursiveLock::Create() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
void RecursiveLock::Destroy() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(storage_)); }
void RecursiveLock::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(storage_)); }
void RecursiveLock::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(storage_)); }

} // namespace vt::os
