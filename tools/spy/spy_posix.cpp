// POSIX pieces of the spy. The real library is the one named by
// $VANTRELL_REAL_LIBRARY (the spy used as a drop-in libvantrell.so), else
// the next library in the search order after the spy (LD_PRELOAD).
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "spy_os.h"
#include "vantrell.h"

namespace spy::os {
namespace {

void *g_library = RTLD_NEXT;
std::string g_location = "not looked for yet";

bool SameObject(const void *a, const void *b) {
    Dl_info ia, ib;
    return dladdr(a, &ia) && dladdr(b, &ib) && ia.dli_fbase == ib.dli_fbase;
}

} // namespace

bool OpenReal() {
    const char *path = std::getenv("VANTRELL_REAL_LIBRARY");
    if (path && *path) {
        g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!g_library) {
            const char *err = dlerror();
            g_location = std::string("not loaded: ") + (err ? err : path);
            return false;
        }
    }
    void *sysInit = dlsym(g_library, "DDSysInit");
    if (!sysInit) {
        g_location = path && *path ? std::string("not found: ") + path + " has no DDSysInit"
                                   : "not found: no library after the spy exports DDSysInit "
                                     "(set VANTRELL_REAL_LIBRARY)";
        return false;
    }
    // Named itself, the spy would call itself for ever.
    if (SameObject(sysInit, reinterpret_cast<const void *>(&::DDSysInit))) {
        g_location = "not used: VANTRELL_REAL_LIBRARY names the spy itself";
        return false;
    }
    Dl_info info;
    g_location = dladdr(sysInit, &info) && info.dli_fname ? info.dli_fname : "(unknown file)";
    return true;
}

void *RealSymbol(const char *name) { return dlsym(g_library, name); }
std::string RealLocation() { return g_location; }

void AtExit(void (*hook)()) { std::atexit(hook); }

// A key whose destructor runs as each thread ends, with the thread's value.
void AtThreadEnd(void (*hook)(void *), void *value) {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, hook) == 0;
    if (made) pthread_setspecific(key, value);
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

} // namespace spy::os
