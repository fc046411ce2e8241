// Started processes of both bitnesses: one block in the global namespace,
// "MS_StartedTbl", that the 32-bit and the 64-bit DLL both open, guarded by
// the named mutex "MS_StartedTblGuard". A mutex, since the system hands one
// that a killed process held to the next waiter (abandoned), so the guard
// never outlives its holder. Each entry names its process by the holder
// identity, whose token the kernel drops when the process ends.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

#include <atomic>
#include <cstring>

namespace vt::os {
namespace {

// The layout both bitnesses agree on: 32-bit words and bytes only.
struct StartedEntry {
    uint32_t Identity; // holder identity; 0: free
    uint32_t Bits;
    uint32_t Pid;
    uint32_t Reserved;
    char Program[kProgramNameBytes];
};
static_assert(sizeof(StartedEntry) == 64, "the entry's layout is shared by both bitnesses");
constexpr uint32_t kStartedEntries = 256; // far more processes than start the library at once
constexpr uint32_t kBlockBytes = kStartedEntries * sizeof(StartedEntry);

HANDLE g_guard = nullptr;
SharedBlock g_block; // kept open for the process's life once opened
StartedEntry *g_mine = nullptr; // this process's entry while listed

StartedEntry *Entries() {
    if (!g_block.view) {
        bool existed;
        if (!SharedBlockOpen("MS_StartedTbl", kBlockBytes, g_block, existed)) return nullptr;
    }
    return static_cast<StartedEntry *>(g_block.view);
}

std::atomic_ref<uint32_t> IdentityOf(StartedEntry &e) { return std::atomic_ref<uint32_t>(e.Identity); }

void ProgramName(char (&out)[kProgramNameBytes]) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    const char *name = "?";
    if (n > 0 && n < sizeof path) {
        name = path;
        for (const char *c = path; *c; ++c)
            if (*c == '\\' || *c == '/') name = c + 1;
    }
    std::memset(out, 0, sizeof out);
    std::strncpy(out, name, sizeof out - 1);
}

} // namespace

uint32_t ProcessBits() { return static_cast<uint32_t>(sizeof(void *) * 8); }

StartedListHold::StartedListHold(uint32_t timeoutMs) {
    if (!g_guard) {
        bool existed;
        g_guard = MakeSharedMutex("MS_StartedTblGuard", existed);
        if (!g_guard) return;
    }
    const DWORD r = WaitForSingleObject(g_guard, timeoutMs);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    busy_ = r == WAIT_TIMEOUT;
}

StartedListHold::~StartedListHold() {
    if (held_) ReleaseMutex(g_guard);
}

uint32_t OtherBitnessStarted(StartedProcess *out, uint32_t max) {
    StartedEntry *entries = Entries();
    if (!entries) return 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < kStartedEntries; ++i) {
        StartedEntry &e = entries[i];
        const uint32_t identity = IdentityOf(e).load(std::memory_order_acquire);
        if (identity == 0 || e.Bits == ProcessBits() || !HolderAlive(identity)) continue;
        if (found < max) {
            out[found].pid = e.Pid;
            out[found].bits = e.Bits;
            std::memcpy(out[found].program, e.Program, kProgramNameBytes);
            out[found].program[kProgramNameBytes - 1] = '\0';
        }
        ++found;
    }
    return found;
}

// A free entry, or one whose holder has ended, is taken; the identity is
// stored last, so that a reader never takes the half-written fields for a
// live process's.
bool StartedListAdd() {
    if (g_mine) return true;
    const uint32_t identity = HolderIdentity();
    StartedEntry *entries = Entries();
    if (identity == 0 || !entries) return false;
    for (uint32_t i = 0; i < kStartedEntries; ++i) {
        StartedEntry &e = entries[i];
        const uint32_t holder = IdentityOf(e).load(std::memory_order_acquire);
        if (holder != 0 && holder != identity && HolderAlive(holder)) continue;
        IdentityOf(e).store(0, std::memory_order_relaxed);
        e.Bits = ProcessBits();
        e.Pid = GetCurrentProcessId();
        e.Reserved = 0;
        ProgramName(e.Program);
        IdentityOf(e).store(identity, std::memory_order_release);
        g_mine = &e;
        return true;
    }
    return false;
}

void StartedListRemove() {
    if (!g_mine) return;
    IdentityOf(*g_mine).store(0, std::memory_order_release);
    g_mine = nullptr;
}

void StartedListClose() {
    StartedListRemove();
    SharedBlockClose(g_block);
    if (g_guard) CloseHandle(g_guard);
    g_guard = nullptr;
}

} // namespace vt::os
