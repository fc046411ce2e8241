// POSIX pieces of ddtool: terminal test, the loaded library, its shared
// section (the POSIX shared-memory object the library's platform layer
// names).
#include <dlfcn.h>
#include <unistd.h>

#include "ddtool.h"
#include "inspect/shared_state.h"

namespace ddtool {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Asked of the loaded library itself: an executable may hold a stub of its
// own for a function it imports, whose address would name the executable.
const void *LibraryCode() {
    void *lib = dlopen("libvantrell.so", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    const void *code = dlsym(lib, "DDSysInit");
    dlclose(lib);
    return code;
}

std::string LoadedLibraryPath() {
    Dl_info info;
    const void *code = LibraryCode();
    if (!code || dladdr(code, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

// The shared object carries no version of its own beyond its soname: the
// package version it was built as is compiled into ddtool with it.
std::string LibraryVersion(std::string &source) {
    source = "package";
    return VANTRELL_PACKAGE_VERSION;
}

// The system directory is the loaded library's own folder: there is no
// other copy to be told of.
std::string OtherSystemCopy() { return {}; }

// The object the loaded library named after its folder, read-only, kept
// mapped for the life of the process.
const void *ViewSharedSection(std::string &why) {
    return vt::inspect::FindSharedSection(LibraryCode(), false, &why);
}

} // namespace ddtool
