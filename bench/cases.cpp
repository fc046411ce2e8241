// Folders, library state, the directly loaded baseline and the two-process
// duel of the benchmark cases.
#include "cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vb {

// Sets up what the timed cases run on: plug-in copies on disk, the library started in one of their
// folders, plug-ins loaded directly, and a second process to compete with. Paths hang off the
// folder that was current at the first Root call, so that call has to come before anything changes
// the current folder. LibraryStartIn and LibraryStop share g_startedIn, which lets cases ask for a
// state without knowing the present one. Duel and HelperMain are the two ends of one protocol:
// they meet in a DuelBlock found by name and go through ready, go and stop in that order.
unsigned char g_buffer[512];

// The order is a contract with the getters of Plugin, which pick entries by position: DDSysInit is
// 0, DDSecureRead 6 and DDSysDrive 17. Moving a name without changing its getter would call one
// function through another's type.
const char *const kEntryNames[kEntryCount] = {
    "DDSysInit",      "DDSysFini",      "DDInit",         "DDFini",         "DDIdentify",
    "DDSecureIdentify", "DDSecureRead", "DDSecureWrite",  "DDReadPT",       "DDWritePT",
    "DDReadMKB",      "DDGetMID",       "DDSetChallenge", "DDGetChallenge", "DDSetResponse",
    "DDGetResponse",  "DDChangeSA",     "DDSysDrive",     "DDChkSDCard",    "DDLockDrive",
    "DDUnlockDrive",  "DDErase",        "DDSecureErase",  "DDIOControl"};

namespace {

// Ends through std::exit, which does not unwind the stack, so destructors of local objects do not
// run.
[[noreturn]] void Fail(const char *what, unsigned long code = 0) {
    std::fprintf(stderr, "bench: %s (0x%lx)\n", what, code);
    std::exit(2);
}

// The static takes the current folder once, at the first call. LibraryStartIn changes folder
// later, and paths built from a fresh current_path would then nest under p1 or p128.
fs::path &Root() {
    static fs::path root = fs::current_path();
    return root;
}

// Three padded digits: k = 7 gives SD007 and then the platform's library extension.
std::string CopyName(int k) {
    char name[32];
    std::snprintf(name, sizeof name, "SD%03d%s", k, support::kLibExt);
    return name;
}

int g_startedIn = 0; // plug-in count of the folder the library runs with, 0: stopped

} // namespace

bool PrepareFolders() {
    // Found relative to the executable, so the run folder may lie anywhere.
    const fs::path plugin = fs::path(support::ExecutablePath()).parent_path() / VB_PLUGIN_FROM_EXE;
    std::error_code ec;
    if (!fs::exists(plugin, ec)) {
        std::fprintf(stderr, "bench: plug-in %s not found\n", plugin.string().c_str());
        return false;
    }
    // The error codes of the removal and the creation are not looked at; a folder that could not
    // be made shows up as a failed copy just below.
    fs::remove_all(fs::path(DirectPluginPath()).parent_path(), ec);
    fs::create_directories(fs::path(DirectPluginPath()).parent_path(), ec);
    if (!fs::copy_file(plugin, DirectPluginPath(), fs::copy_options::overwrite_existing, ec)) {
        std::fprintf(stderr, "bench: cannot copy the plug-in to %s\n", DirectPluginPath().c_str());
        return false;
    }
    for (int count : kPluginCounts) {
        fs::path sda = fs::path(FolderOf(count)) / "SDA";
        // Rebuilt from nothing, so that copies left by an earlier run cannot raise the number of
        // plug-ins above count.
        fs::remove_all(sda, ec);
        fs::create_directories(sda, ec);
        for (int k = 0; k < count; ++k)
            if (!fs::copy_file(plugin, sda / CopyName(k), fs::copy_options::overwrite_existing, ec)) {
                std::fprintf(stderr, "bench: cannot copy the plug-in into %s\n", sda.string().c_str());
                return false;
            }
    }
    return true;
}

// Looks at the last copy of each folder, SD015 for p16, because PrepareFolders copies in ascending
// order. It tests existence, not content: a rebuilt plug-in reaches the folders through
// PrepareFolders alone.
bool FoldersReady() {
    std::error_code ec;
    if (!fs::exists(DirectPluginPath(), ec)) return false;
    for (int count : kPluginCounts)
        if (!fs::exists(PluginPathsOf(count).back(), ec)) return false;
    return true;
}

std::string FolderOf(int plugins) {
    std::string name = std::to_string(plugins);
    name.insert(name.begin(), 'p');
    return (Root() / name).string();
}

std::string DirectPluginPath() { return (Root() / "direct" / CopyName(0)).string(); }

// Builds names without looking at the disk, in the order in which DirectSet and BareSurvey load
// them.
std::vector<std::string> PluginPathsOf(int plugins) {
    std::vector<std::string> paths;
    for (int k = 0; k < plugins; ++k)
        paths.push_back((fs::path(FolderOf(plugins)) / "SDA" / CopyName(k)).string());
    return paths;
}

bool AnyPluginLoaded(int plugins) {
    for (const std::string &path : PluginPathsOf(plugins))
        if (support::IsLoaded(path)) return true;
    return false;
}

// Returns at once when the library already runs with this folder. Otherwise the old state is
// stopped first, then the folder is changed, and DDSysInit comes last because the current folder
// decides which plug-ins it runs with. The process stays in that folder afterwards.
bool LibraryStartIn(int plugins) {
    if (g_startedIn == plugins) return true;
    LibraryStop();
    std::error_code ec;
    fs::current_path(FolderOf(plugins), ec);
    if (ec) Fail("cannot enter the plug-in folder");
    DDStatus s = DDSysInit();
    if (s != DD_OK) Fail("DDSysInit failed", s);
    uint32_t mask = 0;
    s = DDEnumSDDrive(&mask);
    // 0x7FFFFFE has bits 1 to 26 set and bit 0 clear, one bit per drive number.
    if (s != DD_OK || mask != 0x7FFFFFEu) Fail("the benchmark plug-in does not serve drives 1 to 26", mask);
    g_startedIn = plugins;
    return true;
}

// Does nothing when the library is stopped, so LibraryStartIn can call it unconditionally. Handles
// opened with OpenHandle should be closed before it.
void LibraryStop() {
    if (g_startedIn == 0) return;
    DDStatus s = DDSysFini();
    if (s != DD_OK) Fail("DDSysFini failed", s);
    g_startedIn = 0;
}

uint32_t OpenHandle(uint32_t drive) {
    uint32_t h = 0;
    DDStatus s = DDInit(&h, drive);
    if (s != DD_OK) Fail("DDInit failed", s);
    // One read through the new handle shows that forwarding works before a case starts timing it.
    if (ReadForwarded(h) != DD_OK) Fail("DDSecureRead does not reach the plug-in");
    return h;
}

void CloseHandle(uint32_t handle) {
    DDStatus s = DDFini(handle);
    if (s != DD_OK) Fail("DDFini failed", s);
}

// The list is static and has no lock, so calls must come from one thread at a time. The old
// handles are all closed before new ones are opened, and n = 0 simply closes them.
void HoldHandlesOpen(uint32_t n) {
    static std::vector<uint32_t> held;
    for (uint32_t h : held) CloseHandle(h);
    held.clear();
    while (held.size() < n) {
        const uint32_t h = OpenHandle(1);
        if (!h) break;
        held.push_back(h);
    }
}

namespace {
Plugin g_direct;
std::mutex g_directLock; // threads of a scaling case ask for it at once
}

// Loaded once and kept for the whole run: unloading and loading it again
// between repetitions made the direct call's time swing between two levels
// (the start-up cases need the copies in the SDA folders unloaded, so the
// baseline has a file of its own).
const Plugin &DirectPlugin() {
    // The lock covers both the test and the load, so threads arriving together load the plug-in
    // once. The reference stays valid after the lock is released, as g_direct is not changed again
    // once loaded.
    std::lock_guard<std::mutex> hold(g_directLock);
    if (!g_direct.lib && !PluginLoad(DirectPluginPath(), g_direct)) Fail("cannot load the plug-in directly");
    return g_direct;
}

// Resolves the entry points itself instead of using PluginLoad, which would also call DDSysInit.
// The destructor matches this by freeing the file without DDSysFini.
BareSurvey::BareSurvey(int count) : plugins(static_cast<size_t>(count)) {
    std::vector<std::string> paths = PluginPathsOf(count);
    // Indexed by drive number 1 to 26; slot 0 stays unused.
    bool taken[27] = {};
    for (size_t s = 0; s < paths.size(); ++s) {
        Plugin &p = plugins[s];
        p.lib = support::LoadLib(paths[s]);
        if (!p.lib) Fail("cannot load a plug-in copy");
        for (int i = 0; i < kEntryCount; ++i) p.entry[i] = support::LibSym(p.lib, kEntryNames[i]);
        // The survey's rules: a failed index is skipped, drive 0 ends the
        // list, a drive already taken ends the plug-in's turn.
        for (uint32_t i = 0; i < 26; ++i) {
            uint32_t cell = 0;
            // Recorded before the answer is known, so failed calls and the call that ends a list
            // are replayed too. A plug-in answering drives 1, 2 and then 0 adds three calls; one
            // whose first answer is a taken drive adds one.
            calls.emplace_back(p.SysDrive(), i);
            if (p.SysDrive()(i, &cell) != 0) continue;
            // The drive number is the low 16 bits: a cell of 0x00010003 means drive 3.
            uint32_t d = cell & 0xFFFFu;
            if (d == 0 || d > 26 || taken[d]) break;
            taken[d] = true;
        }
    }
}

BareSurvey::~BareSurvey() {
    for (Plugin &p : plugins) support::FreeLib(p.lib);
}

// ---- Duel -------------------------------------------------------------------

namespace {
// These words travel on the helper's command line. HelperMain compares against "library" and "sem"
// and treats anything else as ping-pong, so a new kind needs a branch there.
const char *KindName(DuelKind kind) {
    switch (kind) {
    case DuelKind::Library: return "library";
    case DuelKind::Sem: return "sem";
    case DuelKind::SemPingPong: return "pingpong";
    }
    return "";
}

// The acquire load pairs with the release store of the other process, so whatever that process
// wrote before raising the flag is visible here.
void WaitFor(const SharedCounter &c) {
    while (c.value.load(std::memory_order_acquire) == 0) std::this_thread::yield();
}
} // namespace

Duel::Duel(DuelKind kind) : kind_(kind) {
    static unsigned serial = 0;
    // Process id and serial keep names apart: the second duel of process 4321 is
    // vantrell_bench_4321_2.
    name_ = "vantrell_bench_" + std::to_string(support::ProcessId()) + "_" + std::to_string(++serial);
    // The flags must read zero at the start, since zero means "not yet" and nothing in this
    // constructor clears them.
    block_ = static_cast<DuelBlock *>(support::SharedCreate(name_, sizeof(DuelBlock)));
    if (!block_) Fail("cannot create the shared block");
    if (kind == DuelKind::Library) {
        LibraryStartIn(1);
        handle_ = OpenHandle(1);
    } else {
        // For Sem the count of 1 is a free lock. Ping-pong starts at 0, so the helper sleeps until
        // this side's first post.
        semA_ = support::SemCreate(name_ + "_a", kind == DuelKind::Sem ? 1 : 0);
        // Created for Sem as well, although just ping-pong rounds use it: the helper opens both
        // and gives up if one is absent.
        semB_ = support::SemCreate(name_ + "_b", 0);
        if (!semA_ || !semB_) Fail("cannot create the semaphores");
    }
    // Started after the block and the semaphores exist, because the helper opens them by name.
    child_ = support::SpawnSelf({"--helper", KindName(kind), name_, FolderOf(1)});
    if (!child_.Started()) Fail("cannot start the helper process");
    WaitFor(block_->ready);
    ready_ = true;
}

void Duel::Go() { block_->go.value.store(1, std::memory_order_release); }

Duel::~Duel() {
    // Stop is stored before go, so a helper still waiting for its start sees the stop as soon as
    // it is let through and leaves without a round.
    block_->stop.value.store(1, std::memory_order_release);
    block_->go.value.store(1, std::memory_order_release);
    if (kind_ == DuelKind::SemPingPong) support::SemPost(semA_); // the helper may sleep on it
    // The helper must be gone before the semaphores and the block are taken down, as it uses them
    // until it exits.
    if (support::WaitExit(child_) != 0) Fail("the helper process failed");
    if (handle_) CloseHandle(handle_);
    if (semA_) {
        support::SemClose(semA_);
        support::SemClose(semB_);
        support::SemRemove(name_ + "_a");
        support::SemRemove(name_ + "_b");
    }
    support::SharedClose(block_, sizeof(DuelBlock));
    support::SharedRemove(name_);
}

bool IsHelperCall(int argc, char **argv) {
    return argc >= 2 && std::strcmp(argv[1], "--helper") == 0;
}

// argv: --helper <kind> <block name> <folder of one plug-in>
int HelperMain(int argc, char **argv) {
    // Each return code from 3 to 7 marks a different failed step; Duel's destructor treats any
    // non-zero code as a failure.
    if (argc < 5) return 3;
    const std::string kind = argv[2], name = argv[3];
    auto *block = static_cast<DuelBlock *>(support::SharedOpen(name, sizeof(DuelBlock)));
    if (!block) return 4;
    std::atomic<uint32_t> &stop = block->stop.value;
    uint32_t pairs = 0, attempts = 0;

    if (kind == "library") {
        std::error_code ec;
        fs::current_path(argv[4], ec);
        uint32_t h = 0;
        if (ec || DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) return 5;
        block->ready.value.store(1, std::memory_order_release);
        WaitFor(block->go);
        while (!stop.load(std::memory_order_relaxed)) {
            // One thread writes these counters, so a local increment and a plain store are enough
            // and no atomic read-modify-write slows the loop. A refused lock adds to attempts but
            // not to pairs.
            if (DDLockDrive(h) == DD_OK) block->pairs.value.store(++pairs, std::memory_order_relaxed);
            DDUnlockDrive(h);
            block->attempts.value.store(++attempts, std::memory_order_relaxed);
        }
        if (DDFini(h) != DD_OK || DDSysFini() != DD_OK) return 6;
    } else {
        support::Sem a = support::SemOpen(name + "_a"), b = support::SemOpen(name + "_b");
        if (!a || !b) return 7;
        block->ready.value.store(1, std::memory_order_release);
        WaitFor(block->go);
        if (kind == "sem") {
            while (!stop.load(std::memory_order_relaxed)) {
                SemPair(a);
                block->pairs.value.store(++pairs, std::memory_order_relaxed);
                block->attempts.value.store(++attempts, std::memory_order_relaxed);
            }
        } else {
            // Hand the turn back for as long as the other side hands it over;
            // its own rounds count both hand-overs.
            for (;;) {
                support::SemWait(a);
                // Checked between the wait and the post: the destructor stores stop and then
                // posts, so this wake-up ends the loop without handing over a turn nobody waits
                // for.
                if (stop.load(std::memory_order_acquire)) break;
                support::SemPost(b);
            }
        }
        support::SemClose(a);
        support::SemClose(b);
    }
    support::SharedClose(block, sizeof(DuelBlock));
    return 0;
}

unsigned CoresFound() {
    // The standard lets hardware_concurrency return 0 when the number is unknown.
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

unsigned BusyThreads() {
    const unsigned cores = CoresFound();
    // Leaves a core for the extra thread where there is one, up to four: 1 core gives 1, 2 give 1,
    // 4 give 3 and 8 give 4.
    return cores > 4 ? 4 : cores > 1 ? cores - 1 : 1;
}

} // namespace vb
