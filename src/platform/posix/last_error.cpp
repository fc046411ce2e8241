// The thread's last error: a thread-local word, with errno set beside it
// for C callers.
#include "platform/os.h"

#include <cerrno>

namespace vt::os {
namespace {
thread_local Error t_lastError = Error::None;
} // namespace

void SetLastError(Error error) {
    t_lastError = error;
    if (error == Error::InvalidParameter) errno = EINVAL;
}
Error LastError() { return t_lastError; }

} // namespace vt::os
