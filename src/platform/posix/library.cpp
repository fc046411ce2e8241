// Plug-in libraries: dlopen, after the test that the file is whole.
#include "platform/os.h"
#include "platform/posix/posix_names.h"

#include <dlfcn.h>

namespace vt::os {

Handle LibraryLoad(const char *path) {
    if (path[0] != '/' || !posix::SegmentsWithinFile(path)) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void *LibrarySymbol(Handle library, const char *name) { return dlsym(library, name); }
void LibraryFree(Handle library) { dlclose(library); }

} // namespace vt::os
