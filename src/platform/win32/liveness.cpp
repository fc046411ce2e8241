// Process liveness: a named event per ProcID.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

#include <atomic>
#include <cstdio>

namespace vt::os {

// The kernel destroys a named object with its last handle, which a process
// holds until it ends. ProcIDs are counted per copy of the DLL (each has its
// own shared section), so the token is named after the copy's file too: two
// copies' processes of one ProcID must not answer for each other. A second
// token, named after the ProcID alone, serves the semaphores, whose blocks
// every copy shares: a spin lock's holder may be of any copy.
namespace {
HANDLE g_aliveToken = nullptr, g_anyCopyToken = nullptr;
uint32_t g_aliveProcID = 0;

// The loaded file's identity: the system shares the image, and with it the
// lock table, by the file, however its path is spelt (a folder link, another
// drive letter, a hard link). The path, lower-cased as the file system
// compares names, stands in only when the identity cannot be read. FNV-1a.
uint64_t InstallationKey() {
    static const uint64_t key = [] {
        uint64_t h = 1469598103934665603ull;
        const auto mix = [&h](uint32_t word, int bytes) {
            for (int i = 0; i < bytes; ++i) h = (h ^ ((word >> (8 * i)) & 0xFF)) * 1099511628211ull;
        };
        static wchar_t path[32768]; // the longest path the system has
        HMODULE module = nullptr;
        DWORD n = 0;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(Anchor()), &module))
            n = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
        if (n == 0 || n >= sizeof path / sizeof path[0]) return h;
        HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (known) {
            mix(info.dwVolumeSerialNumber, 4);
            mix(info.nFileIndexHigh, 4);
            mix(info.nFileIndexLow, 4);
            return h;
        }
        for (DWORD i = 0; i < n; ++i) {
            wchar_t c = path[i];
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
            mix(c, 2);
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
    HANDLE token = OpenSharedEvent(name);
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
    bool existed;
    HANDLE token = MakeSharedEvent(name, true, existed);
    if (!token) return false;
    if (existed) { // a live process's number
        CloseHandle(token);
        return false;
    }
    // Another copy's process of the same ProcID may hold this one already.
    HANDLE shared = MakeSharedEvent(anyCopy, true, existed);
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

} // namespace vt::os
