// The thread's last error: the system's own, in the system's codes.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

// Windows callers of the semaphore read this number with GetLastError.
static_assert(ERROR_INVALID_PARAMETER == 87);

void SetLastError(Error error) {
    ::SetLastError(error == Error::InvalidParameter ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS);
}
Error LastError() {
    switch (::GetLastError()) {
    case ERROR_SUCCESS: return Error::None;
    case ERROR_INVALID_PARAMETER: return Error::InvalidParameter;
    default: return Error::Other;
    }
}

} // namespace vt::os
