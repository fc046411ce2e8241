// Plug-in libraries.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

// Plug-ins go through the system loader; a failed load or lookup gives null, and symbols hold only
// while their library stays loaded.
Handle LibraryLoad(const char *path) { return LoadLibraryA(path); }
void *LibrarySymbol(Handle library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void LibraryFree(Handle library) { FreeLibrary(static_cast<HMODULE>(library)); }

} // namespace vt::os
