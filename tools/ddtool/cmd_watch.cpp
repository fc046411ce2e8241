// ddtool watch: the drives, their cards and their locks, surveyed again and
// again; what changed is printed as it is seen.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "ddtool.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "state/shared_section.h"

namespace ddtool {
namespace {

struct DriveState {
    bool present = false;
    DDStatus check = DD_OK;
    bool locked = false, holderAlive = false;
    uint32_t proc = 0, handle = 0;
};

using Snapshot = DriveState[DD_MAX_DRIVE + 1];

void Take(Snapshot &now, const vt::SharedSection *section) {
    uint32_t mask = 0;
    if (DDEnumSDDrive(&mask) != DD_OK) mask = 0;
    auto word = [](const uint32_t &w) { return vt::Shared32(const_cast<uint32_t &>(w)).load(); };
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        DriveState &s = now[d];
        s = DriveState{};
        s.present = (mask & (1u << d)) != 0;
        if (s.present) s.check = DDChkSDCard(d, 0);
        if (section) {
            const vt::ExHandleEntry &e = section->ExHandleTbl[d];
            s.locked = word(e.State) != 0;
            if (s.locked) {
                s.proc = word(e.ProcID);
                s.handle = word(e.Handle);
                s.holderAlive = vt::os::ProcessAlive(s.proc);
            }
        }
    }
}

// Prints one line per change from `was` to `now`; returns how many.
int Changes(const Snapshot &was, const Snapshot &now, uint64_t ms) {
    int n = 0;
    auto say = [&](uint32_t d, const std::string &what) {
        std::printf("%7.3f s  drive %" PRIu32 ": %s\n", ms / 1000.0, d, what.c_str());
        ++n;
    };
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        const DriveState &a = was[d], &b = now[d];
        if (a.present != b.present) say(d, b.present ? "appeared" : "gone: no plug-in serves it");
        if (b.present && (!a.present || a.check != b.check))
            say(d, b.check == DD_OK ? "card check DD_OK (card present)"
                                    : "card check " + StatusText(b.check) + " (card removed or unusable)");
        if (!a.locked && b.locked)
            say(d, "locked by handle " + std::to_string(b.handle) + " of ProcID " + std::to_string(b.proc));
        if (a.locked && !b.locked) say(d, "lock released");
        if (a.locked && b.locked && (a.proc != b.proc || a.handle != b.handle))
            say(d, "lock passed to handle " + std::to_string(b.handle) + " of ProcID " + std::to_string(b.proc));
        else if (a.locked && b.locked && a.holderAlive && !b.holderAlive)
            say(d, "holder ProcID " + std::to_string(b.proc) + " ended: its lock no longer counts");
    }
    std::fflush(stdout);
    return n;
}

} // namespace

int CmdWatch(const Args &args) {
    Options o;
    if (!ParseOptions(args, {"interval", "for", "changes"}, {}, o) || !o.positional.empty())
        return Usage("watch");
    uint64_t interval = 500, forMs = 0, maxChanges = 0;
    bool hasInterval, timed, counted;
    if (!o.Number("interval", interval, hasInterval) || !o.Number("for", forMs, timed) ||
        !o.Number("changes", maxChanges, counted) || interval == 0)
        return Usage("watch");

    if (const void *library = LibraryCode()) vt::os::AnchorTo(library);
    std::string why;
    const auto *section = static_cast<const vt::SharedSection *>(ViewSharedSection(why));
    if (!section) std::fprintf(stderr, "ddtool: locks are not watched: %s\n", why.c_str());
    Session lib;
    if (!lib.Ok()) return kExitFailed;
    CatchInterrupts();

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    };
    static Snapshot none, was, now;
    Take(was, section);
    std::printf("watching every %" PRIu64 " ms%s; the drives now:\n", interval,
                timed || counted ? "" : " until Ctrl-C");
    if (Changes(none, was, 0) == 0) std::printf("  (no drives, no locks)\n");
    std::printf("changes:\n");
    std::fflush(stdout);
    uint64_t seen = 0;
    while (!Interrupted() && (!timed || elapsed() < forMs) && (!counted || seen < maxChanges)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        Take(now, section);
        seen += static_cast<uint64_t>(Changes(was, now, elapsed()));
        std::copy(std::begin(now), std::end(now), std::begin(was));
    }
    return kExitOk;
}

} // namespace ddtool
