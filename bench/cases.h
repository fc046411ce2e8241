// The benchmark cases, shared by the native Google Benchmark program, the
// Windows timing harness and the instruction-count program: the folders of
// plug-ins, the library's start state, the plug-in loaded directly as the
// baseline, and the timed operations themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/library.h"
#include "support/process.h"
#include "support/semaphore.h"
#include "support/shared_memory.h"
#include "vantrell.h"
#include "vantrell_plugin.h"

namespace vb {

// ---- Folders ----------------------------------------------------------------
// The run folder (the current directory when the program starts) holds one
// folder per plug-in count, p1, p16 and p128, each with an SDA folder of that
// many copies of the benchmark plug-in (SD000 ...). Copies, not links, so
// that every one is loaded as a library of its own.
constexpr int kPluginCounts[] = {1, 16, 128};
bool PrepareFolders(); // false (with a message) when the plug-in is missing
// Whether the folders are there, from an earlier PrepareFolders.
bool FoldersReady();
std::string FolderOf(int plugins);
std::vector<std::string> PluginPathsOf(int plugins);
// Whether some copy of the folder's plug-ins is still loaded: a start-up
// case would then time a reference count, not a load.
bool AnyPluginLoaded(int plugins);

// ---- The library ------------------------------------------------------------
// Started with the plug-ins of one folder, or stopped. Idempotent.
bool LibraryStartIn(int plugins);
void LibraryStop();
// Opens a handle on `drive`; aborts the program when that fails, since every
// figure after it would be meaningless.
uint32_t OpenHandle(uint32_t drive);
void CloseHandle(uint32_t handle);
// Leaves exactly `n` handles of its own open on drive 1, rows 1 to n when
// nothing else is open, so that a DDInit after it takes row n + 1: the
// handle cases against the number of open handles.
void HoldHandlesOpen(uint32_t n);

// ---- A plug-in loaded by the benchmark itself, the baseline ---------------
constexpr int kEntryCount = 24;
extern const char *const kEntryNames[kEntryCount];

struct Plugin {
    support::Lib lib = nullptr;
    void *entry[kEntryCount] = {};
    template <typename Fn> Fn Get(int index) const { return reinterpret_cast<Fn>(entry[index]); }
    DDPlugSysInitFn SysInit() const { return Get<DDPlugSysInitFn>(0); }
    DDPlugSysFiniFn SysFini() const { return Get<DDPlugSysFiniFn>(1); }
    DDPlugInitFn Init() const { return Get<DDPlugInitFn>(2); }
    DDPlugFiniFn Fini() const { return Get<DDPlugFiniFn>(3); }
    DDPlugArgs3Fn SecureRead() const { return Get<DDPlugArgs3Fn>(6); }
    DDPlugSysDriveFn SysDrive() const { return Get<DDPlugSysDriveFn>(17); }
};

// What an application without the library would do: load the file, resolve
// the 24 entry points, call DDSysInit; and the reverse. Inline, since the
// start-up baseline times exactly this.
inline bool PluginLoad(const std::string &path, Plugin &p) {
    p.lib = support::LoadLib(path);
    if (!p.lib) return false;
    for (int i = 0; i < kEntryCount; ++i) p.entry[i] = support::LibSym(p.lib, kEntryNames[i]);
    p.SysInit()();
    return true;
}
inline void PluginUnload(Plugin &p) {
    if (p.SysFini()) p.SysFini()();
    support::FreeLib(p.lib);
    p = Plugin{};
}
// A copy of the plug-in outside the SDA folders (direct/SD000 in the run
// folder), loaded on first use and kept to the end; aborts on failure.
const Plugin &DirectPlugin();
std::string DirectPluginPath();

// ---- The timed operations ---------------------------------------------------
extern unsigned char g_buffer[512];

inline DDStatus ReadForwarded(uint32_t handle) {
    return DDSecureRead(reinterpret_cast<uintptr_t>(g_buffer), 0, sizeof g_buffer, handle);
}
inline DDStatus ReadDirect(DDPlugArgs3Fn read, uint32_t pluginHandle) {
    return read(reinterpret_cast<uintptr_t>(g_buffer), 0, sizeof g_buffer, pluginHandle);
}

inline DDStatus LockPair(uint32_t handle) {
    return DDLockDrive(handle) | DDUnlockDrive(handle);
}
inline void SemPair(support::Sem sem) {
    support::SemWait(sem);
    support::SemPost(sem);
}

inline DDStatus InitFiniPair(uint32_t drive) {
    uint32_t h = 0;
    DDStatus s = DDInit(&h, drive);
    return s | DDFini(h);
}
inline DDStatus PluginInitFiniPair(const Plugin &p, uint32_t drive) {
    uint32_t cell = drive;
    DDStatus s = p.Init()(&cell, drive);
    return s | p.Fini()(cell);
}

inline DDStatus StartStop() { return DDSysInit() | DDSysFini(); }

// The start-up baseline: the same files loaded and unloaded directly.
struct DirectSet {
    std::vector<std::string> paths;
    std::vector<Plugin> plugins;
    explicit DirectSet(int count) : paths(PluginPathsOf(count)), plugins(paths.size()) {}
    bool LoadAll() {
        for (size_t i = 0; i < paths.size(); ++i)
            if (!PluginLoad(paths[i], plugins[i])) return false;
        return true;
    }
    void UnloadAll() {
        for (Plugin &p : plugins) PluginUnload(p);
    }
};

// The DDSysDrive calls that a survey of the plug-ins of one folder makes,
// recorded once by asking them as the survey does, replayed bare.
struct BareSurvey {
    std::vector<Plugin> plugins; // loaded only to keep the addresses valid
    std::vector<std::pair<DDPlugSysDriveFn, uint32_t>> calls;
    explicit BareSurvey(int count);
    ~BareSurvey();
    uint32_t Replay() const {
        uint32_t cell = 0, sum = 0;
        for (const auto &[fn, index] : calls) sum += fn(index, &cell) + cell;
        return sum;
    }
};

// ---- Two processes on one lock ----------------------------------------------
// The second process is this program again, started with "--helper"; both
// loop on the same lock until told to stop, and the helper counts its pairs
// in a block of shared memory.
enum class DuelKind { Library, Sem, SemPingPong };

struct alignas(64) SharedCounter {
    std::atomic<uint32_t> value;
};
// The helper's counts: `pairs` are its lock + unlock pairs whose lock was
// taken, `attempts` all of its rounds (for the semaphores the two agree).
struct DuelBlock {
    SharedCounter ready, go, stop, pairs, attempts;
};

class Duel {
public:
    explicit Duel(DuelKind kind);
    ~Duel();
    bool Ready() const { return ready_; }
    void Go();
    uint32_t HelperPairs() const { return block_->pairs.value.load(std::memory_order_relaxed); }
    uint32_t HelperAttempts() const { return block_->attempts.value.load(std::memory_order_relaxed); }
    // This process's side of one round.
    support::Sem SemA() const { return semA_; }
    support::Sem SemB() const { return semB_; }
    uint32_t Handle() const { return handle_; }

private:
    DuelKind kind_;
    std::string name_;
    DuelBlock *block_ = nullptr;
    support::Sem semA_ = nullptr, semB_ = nullptr;
    support::Process child_;
    uint32_t handle_ = 0;
    bool ready_ = false;
};

// One round of this process's side: a lock attempt and an unlock, a
// semaphore pair, or one hand-over to the helper and back (two pairs, one in
// each process). Returns the pairs the round made: a lock attempt that the
// other process's lock refused makes none.
inline uint32_t DuelRound(const Duel &d, DuelKind kind) {
    switch (kind) {
    case DuelKind::Library: {
        const bool taken = DDLockDrive(d.Handle()) == DD_OK;
        DDUnlockDrive(d.Handle());
        return taken ? 1 : 0;
    }
    case DuelKind::Sem: SemPair(d.SemA()); return 1;
    case DuelKind::SemPingPong:
        support::SemPost(d.SemA());
        support::SemWait(d.SemB());
        return 2;
    }
    return 0;
}
// Attempts that one round of this side stands for.
inline uint32_t AttemptsPerRound(DuelKind kind) { return kind == DuelKind::SemPingPong ? 2 : 1; }

// The helper's main; argv[1] is "--helper".
bool IsHelperCall(int argc, char **argv);
int HelperMain(int argc, char **argv);

unsigned CoresFound();
// Forwarding threads of the cases with one more busy thread beside them.
unsigned BusyThreads();

} // namespace vb
