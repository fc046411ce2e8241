// Windows: the objects under their "Global\" names, with a second process's
// rights. Full access is refused even to the creator's own user (the
// owner keeps what the system gives an owner, which Wine counts wider than
// Windows does, so nothing finer is checked).
#include "library_objects.h"

#include <string>

#include "msect/msect_names.h"
#include "platform/win32/win32_windows.h"

namespace vtt {
namespace {

using OpenFn = HANDLE (*)(DWORD access, const std::string &name);

// Empty when `name` opens with `granted` and not with `refused`.
std::string Check(const std::string &name, OpenFn open, DWORD granted, DWORD refused) {
    HANDLE h = open(granted, name);
    if (!h) return name + ": not found (error " + std::to_string(GetLastError()) + ")\n";
    CloseHandle(h);
    h = open(refused, name);
    if (!h) return {};
    CloseHandle(h);
    return name + ": opens for full access\n";
}

HANDLE OpenSem(DWORD access, const std::string &name) { return OpenSemaphoreA(access, FALSE, name.c_str()); }
HANDLE OpenMap(DWORD access, const std::string &name) { return OpenFileMappingA(access, FALSE, name.c_str()); }

} // namespace

// The holder's own tokens carry numbers only the library knows; the counter
// their identities are drawn from stands for them.
std::string LibraryObjectsAmiss(const char *semaphore, uint32_t) {
    const std::string global = "Global\\";
    return Check(global + vt::kMSectEventPrefix + semaphore, OpenSem, SYNCHRONIZE | SEMAPHORE_MODIFY_STATE,
                 SEMAPHORE_ALL_ACCESS) +
           Check(global + vt::kMSectBlockPrefix + semaphore, OpenMap, FILE_MAP_READ | FILE_MAP_WRITE,
                 FILE_MAP_ALL_ACCESS) +
           Check(global + "MS_HolderIdentity", OpenMap, FILE_MAP_READ | FILE_MAP_WRITE, FILE_MAP_ALL_ACCESS);
}

} // namespace vtt
