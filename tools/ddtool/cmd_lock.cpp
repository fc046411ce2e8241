// ddtool lock: take a drive's lock and hold it until told to let go.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ddtool.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "state/shared_section.h"

namespace ddtool {
namespace {

volatile std::sig_atomic_t g_signalled = 0;
extern "C" void OnSignal(int) { g_signalled = 1; }

// Waits for a line or end of file on stdin, a signal, or the deadline.
// Returns whether the stdin reader is still blocked (it cannot be woken).
bool WaitForRelease(uint64_t seconds, bool timed) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    static std::atomic<bool> released{false}, readerDone{false};
    if (!timed) {
        std::thread([] {
            for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) {
            }
            released = true;
            readerDone = true;
        }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!released && !g_signalled && (!timed || std::chrono::steady_clock::now() < deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !timed && !readerDone;
}

// Who holds the lock, from the shared section, when the library refused.
void ExplainHolder(uint32_t drive) {
    std::string why;
    const auto *section = static_cast<const vt::SharedSection *>(ViewSharedSection(why));
    if (!section || drive >= vt::kDriveCount) return;
    vt::ExHandleEntry &e = const_cast<vt::ExHandleEntry &>(section->ExHandleTbl[drive]);
    if (vt::Shared32(e.State).load() == 0) return;
    std::fprintf(stderr, "  drive %u is locked by handle %u of ProcID %u (see \"ddtool locks\")\n",
                 drive, vt::Shared32(e.Handle).load(), vt::Shared32(e.ProcID).load());
}

} // namespace

int CmdLock(const Args &args) {
    Options o;
    if (!ParseOptions(args, {"seconds"}, {}, o) || o.positional.size() != 1) return Usage("lock");
    uint32_t drive;
    uint64_t seconds = 0;
    bool timed;
    if (!ParseDrive(o.positional[0], drive) || !o.Number("seconds", seconds, timed))
        return Usage("lock");

    if (const void *library = LibraryCode()) vt::os::AnchorTo(library);
    bool readerBlocked = false;
    int exit = kExitOk;
    {
        Session s(drive);
        if (!s.Ok()) return kExitFailed;
        const DDStatus locked = DDLockDrive(s.Handle());
        if (locked != DD_OK) {
            Report("DDLockDrive", locked);
            ExplainHolder(drive & 0xFFFFu);
            // A lock the library recorded before the plug-in refused stays
            // with this handle: give it back.
            DDUnlockDrive(s.Handle());
            return kExitFailed;
        }
        std::printf("drive %u locked by handle %u; holding it %s\n", drive & 0xFFFFu, s.Handle(),
                    timed ? ("for " + std::to_string(seconds) + " s").c_str()
                          : "until Enter, end of input or Ctrl-C");
        std::fflush(stdout);
        readerBlocked = WaitForRelease(seconds, timed);
        if (Report("DDUnlockDrive", DDUnlockDrive(s.Handle())) != DD_OK) exit = kExitFailed;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // A reader thread still blocked on stdin must not hold up the exit.
    if (readerBlocked) std::_Exit(exit);
    return exit;
}

} // namespace ddtool
