// Win32 backend of the operating-system layer.
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "platform/win32_windows.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vt::os {

void SetLastError(uint32_t code) { ::SetLastError(code); }
uint32_t GetLastError() { return ::GetLastError(); }

void YieldThread() { ::Sleep(0); }
void SleepMs(uint32_t ms) { ::Sleep(ms); }
uint64_t MonotonicMs() { return ::GetTickCount64(); }

// ---- Recursive lock: a critical section -----------------------------------
static_assert(sizeof(CRITICAL_SECTION) <= 64);

void RecursiveLock::Create() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Destroy() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }
void RecursiveLock::Unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(storage_)); }

// ---- Named shared memory, backed by the paging file -----------------------
bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out, bool &existed) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!mapping) return false;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    out.mapping = mapping;
    out.view = view;
    out.size = size;
    return true;
}

void SharedBlockClose(SharedBlock &block) {
    if (block.view) UnmapViewOfFile(block.view);
    if (block.mapping) CloseHandle(block.mapping);
    block = SharedBlock{};
}

// ---- Wake events ----------------------------------------------------------
// A semaphore whose count is the number of signals not yet taken: unlike an
// auto-reset event it keeps every signal, so none is lost between a waiter
// announcing itself and going to sleep.
Handle WakeEventOpen(const char *name) { return CreateSemaphoreA(nullptr, 0, LONG_MAX, name); }
void WakeEventSignal(Handle event) { ReleaseSemaphore(event, 1, nullptr); }
bool WakeEventWait(Handle event, uint32_t timeoutMs) {
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}
void WakeEventClose(Handle event) { CloseHandle(event); }

// ---- Process liveness: a named event per ProcID -------------------------
// The kernel destroys a named object with its last handle, which a process
// holds until it ends. ProcIDs are counted per copy of the DLL (each has its
// own shared section), so the token is named after the copy's file too: two
// copies' processes of one ProcID must not answer for each other. A second
// token, named after the ProcID alone, serves the semaphores, whose blocks
// every copy shares: a spin lock's holder may be of any copy.
namespace {
HANDLE g_aliveToken = nullptr, g_anyCopyToken = nullptr;
uint32_t g_aliveProcID = 0;
const void *g_anchor = reinterpret_cast<const void *>(&ProcessTokenCreate);

// FNV-1a of the loaded file's full path, in lower case as the file system
// compares names.
uint64_t InstallationKey() {
    static const uint64_t key = [] {
        uint64_t h = 1469598103934665603ull;
        HMODULE module = nullptr;
        char path[MAX_PATH * 2];
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(g_anchor), &module)) {
            const DWORD n = GetModuleFileNameA(module, path, sizeof path);
            for (DWORD i = 0; i < n && n < sizeof path; ++i) {
                unsigned char c = static_cast<unsigned char>(path[i]);
                if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
                h = (h ^ c) * 1099511628211ull;
            }
        }
        return h;
    }();
    return key;
}

bool TokenName(char (&buf)[64], uint32_t procID) {
    int n = std::snprintf(buf, sizeof buf, "MS_ProcessAlive_%u_%016llx", static_cast<unsigned>(procID),
                          static_cast<unsigned long long>(InstallationKey()));
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

bool AnyCopyTokenName(char (&buf)[64], uint32_t procID) {
    int n = std::snprintf(buf, sizeof buf, "MS_ProcessAlive_%u", static_cast<unsigned>(procID));
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

bool NamedTokenExists(const char *name) {
    HANDLE token = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (token) {
        CloseHandle(token);
        return true;
    }
    return ::GetLastError() != ERROR_FILE_NOT_FOUND; // cannot tell: keep the lock
}
} // namespace

bool ProcessTokenCreate(uint32_t procID) {
    char name[64], anyCopy[64];
    if (!TokenName(name, procID) || !AnyCopyTokenName(anyCopy, procID)) return false;
    HANDLE token = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!token) return false;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) { // a live process's number
        CloseHandle(token);
        return false;
    }
    // Another copy's process of the same ProcID may hold this one already.
    HANDLE shared = CreateEventA(nullptr, TRUE, FALSE, anyCopy);
    if (!shared) {
        CloseHandle(token);
        return false;
    }
    g_aliveToken = token;
    g_anyCopyToken = shared;
    g_aliveProcID = procID;
    return true;
}

// At process exit the other threads are gone before the detach; at
// FreeLibrary none may be inside the library.
void ProcessTokenRelease() {
    if (g_aliveToken) CloseHandle(g_aliveToken);
    if (g_anyCopyToken) CloseHandle(g_anyCopyToken);
    g_aliveToken = g_anyCopyToken = nullptr;
    g_aliveProcID = 0;
}

uint32_t ProcessTokenID() { return g_aliveProcID; }

namespace {
std::atomic<bool> g_otherThreadsEnded{false};
} // namespace

void MarkOtherThreadsEnded() { g_otherThreadsEnded.store(true, std::memory_order_relaxed); }
bool OtherThreadsEnded() { return g_otherThreadsEnded.load(std::memory_order_relaxed); }

bool ProcessAliveInAnyCopy(uint32_t procID) {
    char name[64];
    if (procID == 0 || !AnyCopyTokenName(name, procID)) return false;
    return NamedTokenExists(name);
}

bool ProcessAlive(uint32_t procID) {
    char name[64];
    if (procID == 0 || !TokenName(name, procID)) return false;
    return NamedTokenExists(name);
}

// ---- Plug-in libraries ----------------------------------------------------
Handle LibraryLoad(const char *path) { return LoadLibraryA(path); }
void *LibrarySymbol(Handle library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void LibraryFree(Handle library) { FreeLibrary(static_cast<HMODULE>(library)); }

// ---- Folders --------------------------------------------------------------
const char kDirSep = '\\';
const char kPluginPattern[] = "SD*.dll";

bool SystemDirectory(char *buf, size_t size) {
    UINT n = GetSystemDirectoryA(buf, static_cast<UINT>(size));
    return n != 0 && n < size;
}

bool OwnLibraryPresent(const char *systemDir) {
    char path[MAX_PATH + 512];
    int n = std::snprintf(path, sizeof path, "%s\\vantrell.dll", systemDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    // One attribute query gives the same answer as a search for the name,
    // which under Wine costs a directory search (about 100 us against 8).
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool CurrentDirectory(char *buf, size_t size) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), buf);
    return n != 0 && n < size;
}

void ListPluginFiles(const char *dir, void (*found)(const char *name, void *ctx), void *ctx) {
    char pattern[MAX_PATH + 512];
    int n = std::snprintf(pattern, sizeof pattern, "%s\\%s", dir, kPluginPattern);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        found(data.cFileName, ctx);
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

bool PathsEqual(const char *a, const char *b) { return lstrcmpiA(a, b) == 0; }

void AnchorTo(const void *code) { g_anchor = code; }

} // namespace vt::os
