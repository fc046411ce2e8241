// Process liveness: a named event per ProcID.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

#include <atomic>
#include <cstdio>

namespace vt::os {

// The kernel destroys a named object with its last handle, which a process
// holds until it ends. ProcIDs are counted per copy of the DLL (each has its
// own shared section), so the token is named after the copy's file too: two
// copies' processes of one ProcID must not answer for each other. The
// semaphores' blocks are one for the machine, shared by every copy, so what
// their spin locks and counts carry is a second number, the holder
// identity, drawn from a counter in a small block that every copy opens;
// its token is named after the identity alone.
namespace {
HANDLE g_aliveToken = nullptr, g_identityToken = nullptr;
uint32_t g_aliveProcID = 0, g_identity = 0;
SharedBlock g_identityCounter; // open for the process's life: the counter lives while anyone holds an identity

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

bool IdentityTokenName(char (&buf)[64], uint32_t identity) {
    int n = std::snprintf(buf, sizeof buf, "MS_HolderAlive_%u", static_cast<unsigned>(identity));
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

// 0 means "nobody" in a spin lock and 0xFFFFFFFF a holder without a token:
// neither is handed out, should the counter wrap.
uint32_t DrawIdentity() {
    std::atomic_ref<uint32_t> next(*static_cast<uint32_t *>(g_identityCounter.view));
    for (;;) {
        const uint32_t id = next.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id != 0 && id != 0xFFFFFFFFu) return id;
    }
}

// Once the counter has wrapped, a number drawn may still be a live
// process's: its token is then found made already, and the next is drawn.
constexpr int kDrawTries = 16;

HANDLE CreateIdentityToken(uint32_t &identity) {
    bool existed = false;
    if (!g_identityCounter.view &&
        !SharedBlockOpen("MS_HolderIdentity", sizeof(uint32_t), g_identityCounter, existed))
        return nullptr;
    for (int i = 0; i < kDrawTries; ++i) {
        char name[64];
        identity = DrawIdentity();
        if (!IdentityTokenName(name, identity)) return nullptr;
        bool taken;
        HANDLE token = MakeSharedEvent(name, true, taken);
        if (!token) return nullptr;
        if (!taken) return token;
        CloseHandle(token);
    }
    return nullptr;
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
    char name[64];
    if (!TokenName(name, procID)) return false;
    bool existed;
    HANDLE token = MakeSharedEvent(name, true, existed);
    if (!token) return false;
    if (existed) { // a live process's number
        CloseHandle(token);
        return false;
    }
    if (!g_identityToken) g_identityToken = CreateIdentityToken(g_identity);
    if (!g_identityToken) {
        CloseHandle(token);
        return false;
    }
    g_aliveToken = token;
    g_aliveProcID = procID;
    return true;
}

// At process exit the other threads are gone before the detach; at
// FreeLibrary none may be inside the library.
void ProcessTokenRelease() {
    StartedListClose();
    if (g_aliveToken) CloseHandle(g_aliveToken);
    if (g_identityToken) CloseHandle(g_identityToken);
    g_aliveToken = g_identityToken = nullptr;
    g_aliveProcID = g_identity = 0;
    SharedBlockClose(g_identityCounter);
}

uint32_t ProcessTokenID() { return g_aliveProcID; }

uint32_t HolderIdentity() { return g_identity; }

namespace {
std::atomic<bool> g_otherThreadsEnded{false};
} // namespace

void MarkOtherThreadsEnded() { g_otherThreadsEnded.store(true, std::memory_order_relaxed); }
bool OtherThreadsEnded() { return g_otherThreadsEnded.load(std::memory_order_relaxed); }

bool HolderAlive(uint32_t identity) {
    char name[64];
    if (identity == 0 || !IdentityTokenName(name, identity)) return false;
    return NamedTokenExists(name);
}

bool ProcessAlive(uint32_t procID) {
    char name[64];
    if (procID == 0 || !TokenName(name, procID)) return false;
    return NamedTokenExists(name);
}

uint32_t CurrentThreadID() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// A thread's number is free for reuse once its object is gone; a number
// that now names a thread of another process names none of ours.
bool ThreadEnded(uint32_t thread) {
    if (thread == CurrentThreadID()) return false;
    if (OtherThreadsEnded()) return true;
    HANDLE h = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread);
    if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER; // no such thread
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ||
                       GetProcessIdOfThread(h) != GetCurrentProcessId();
    CloseHandle(h);
    return ended;
}

} // namespace vt::os
