// POSIX backend of support/library.h.
#include "support/library.h"

#include <dlfcn.h>
#include <filesystem>

#include "support/files.h"

namespace support {

const char kLibExt[] = ".so";
const char kLibraryName[] = "libvantrell.so";

Lib LoadLib(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *LibSym(Lib lib, const char *name) { return dlsym(lib, name); }
void FreeLib(Lib lib) {
    if (lib) dlclose(lib);
}

bool IsLoaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

// The library is asked for by its SONAME first: a name the loader matches
// among loaded objects without a search (under a sanitizer dlopen searches
// the runtime's path, not the program's). The pause points' copy has no
// SONAME and is known by its file name.
const void *LoadedLibraryCode() {
    void *lib = dlopen("libvantrell.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) lib = dlopen(kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    const void *code = dlsym(lib, "DDSysInit");
    dlclose(lib);
    return code;
}

bool WithLibraryFileMissing(const std::string &scratchDir,
                            const std::function<void(StatusFn, StatusFn)> &body) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(scratchDir, ec);
    const fs::path copy = fs::path(scratchDir) / kLibraryName;
    fs::copy_file(fs::path(SystemDir()) / kLibraryName, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    void *lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    fs::remove(copy, ec);
    auto sysInit = reinterpret_cast<StatusFn>(dlsym(lib, "DDSysInit"));
    auto sysFini = reinterpret_cast<StatusFn>(dlsym(lib, "DDSysFini"));
    if (sysInit && sysFini) body(sysInit, sysFini);
    // Left loaded, as the helper process ends right after: an unloaded
    // library leaves its semaphore objects behind on purpose.
    return sysInit && sysFini;
}

} // namespace support
