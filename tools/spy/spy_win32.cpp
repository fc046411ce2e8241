// Win32 pieces of the spy. The spy is a vantrell.dll beside the
// application, which the loader finds before the system directory's; the
// real library is loaded from the system directory by its full path, so
// that every process still shares that one file's section and locks.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <string>

#include "spy_os.h"
#include "vantrell.h"

namespace spy::os {
namespace {

HMODULE g_library = nullptr;
std::string g_location = "not looked for yet";
void (*g_exitHook)() = nullptr;
void (*g_threadHook)(void *) = nullptr;
std::atomic<DWORD> g_threadSlot{TLS_OUT_OF_INDEXES}; // set after g_threadHook

HMODULE ModuleOf(const void *address) {
    HMODULE m = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &m);
    return m;
}

} // namespace

bool OpenReal() {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        g_location = "not found: no system directory";
        return false;
    }
    const std::string path = std::string(dir, n) + "\\vantrell.dll";
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        g_location = "not loaded: " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The spy copied into the system directory would load itself.
    if (lib == ModuleOf(reinterpret_cast<const void *>(&::DDSysInit))) {
        FreeLibrary(lib);
        g_location = "not used: " + path + " is the spy itself";
        return false;
    }
    g_library = lib;
    g_location = path;
    return true;
}

void *RealSymbol(const char *name) {
    return g_library ? reinterpret_cast<void *>(GetProcAddress(g_library, name)) : nullptr;
}
std::string RealLocation() { return g_location; }

void AtExit(void (*hook)()) { g_exitHook = hook; }
void AtFork(void (*)(), void (*)(), void (*)()) {}

// A TLS slot read at DLL_THREAD_DETACH, which runs on the ending thread.
void AtThreadEnd(void (*hook)(void *), void *value) {
    static const DWORD slot = [hook] {
        const DWORD s = TlsAlloc();
        g_threadHook = hook;
        g_threadSlot = s;
        return s;
    }();
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, value);
}

} // namespace spy::os

// At process exit the real library has been unloaded already (it was
// loaded after the spy); the summary needs nothing from it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    using namespace spy::os;
    if (reason == DLL_PROCESS_DETACH && g_exitHook) g_exitHook();
    const DWORD slot = g_threadSlot.load();
    if (reason == DLL_THREAD_DETACH && slot != TLS_OUT_OF_INDEXES) {
        if (void *value = TlsGetValue(slot)) {
            TlsSetValue(slot, nullptr);
            g_threadHook(value);
        }
    }
    return TRUE;
}
