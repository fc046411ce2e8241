// ddtool watch: the drives, their cards and their locks, surveyed again and
// again; what changed is printed as it is seen.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <string>
#include <vector>

#include "ddtool.h"
#include "json_out.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "state/shared_section.h"

namespace ddtool {
namespace {

// What one survey found for one drive. `check` means something only while `present` is true, and
// `proc`, `handle` and `holderAlive` only while `locked` is true; otherwise they hold these
// defaults.
struct DriveState {
    bool present = false;
    DDStatus check = DD_OK;
    bool locked = false, holderAlive = false;
    uint32_t proc = 0, handle = 0;
};

using Snapshot = DriveState[DD_MAX_DRIVE + 1];

// Fills `now` by drive number; index 0 is left unused. Without a section every drive counts as
// unlocked, so no lock events can follow.
void Take(Snapshot &now, const vt::SharedSection *section) {
    uint32_t mask = 0;
    // A failed enumeration counts as no drives, so drives present before are then announced as
    // gone.
    if (DDEnumSDDrive(&mask) != DD_OK) mask = 0;
    // Shared32 wants a reference it could write through, hence the const_cast; the table is only
    // loaded from here.
    auto word = [](const uint32_t &w) { return vt::Shared32(const_cast<uint32_t &>(w)).load(); };
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        DriveState &s = now[d];
        // The array is used again for each survey, so values of the last round must be cleared
        // first.
        s = DriveState{};
        // Bit d stands for drive d: a mask of 0x06 means drives 1 and 2.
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

// One change from one survey to the next.
struct Change {
    uint32_t drive;
    const char *event; // docs/ddtool-json.md, "watch"
    DriveState now;
    DriveState was; // lock_freed: whose lock it was
};

// Compares two surveys and appends the events drive by drive, so one drive can give several: a
// drive that appears with a usable card gives "drive_appeared", then "card_in". What began and
// ended between two surveys leaves no event.
void Diff(const Snapshot &was, const Snapshot &now, std::vector<Change> &out) {
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        const DriveState &a = was[d], &b = now[d];
        if (a.present != b.present) out.push_back({d, b.present ? "drive_appeared" : "drive_gone", b, a});
        // A new drive gets a card event even if its check equals the old default. A drive that
        // went gets none, and a change from one error to another is a "card_out" again.
        if (b.present && (!a.present || a.check != b.check))
            out.push_back({d, b.check == DD_OK ? "card_in" : "card_out", b, a});
        if (!a.locked && b.locked) out.push_back({d, "lock_taken", b, a});
        if (a.locked && !b.locked) out.push_back({d, "lock_freed", b, a});
        // Locked both times but by another holder: the release fell between the surveys. This is
        // tested before the holder's end, so a new holder is never reported as the old one ending.
        if (a.locked && b.locked && (a.proc != b.proc || a.handle != b.handle))
            out.push_back({d, "lock_passed", b, a});
        else if (a.locked && b.locked && a.holderAlive && !b.holderAlive)
            out.push_back({d, "holder_ended", b, a});
    }
}

// The wording for each event name Diff gives. The last return serves "holder_ended", so a new
// event needs a line of its own above it.
std::string Text(const Change &c) {
    const DriveState &s = c.now;
    const std::string holder = "handle " + std::to_string(s.handle) + " of ProcID " + std::to_string(s.proc);
    const std::string e = c.event;
    if (e == "drive_appeared") return "appeared";
    if (e == "drive_gone") return "gone: no plug-in serves it";
    if (e == "card_in") return "card check DD_OK (card present)";
    if (e == "card_out") return "card check " + StatusText(s.check) + " (card removed or unusable)";
    if (e == "lock_taken") return "locked by " + holder;
    if (e == "lock_freed") return "lock released";
    if (e == "lock_passed") return "lock passed to " + holder;
    return "holder ProcID " + std::to_string(s.proc) + " ended: its lock no longer counts";
}

Json HolderJson(const DriveState &s) {
    if (!s.locked) return nullptr;
    return {{"proc_id", s.proc}, {"handle", s.handle}, {"running", s.holderAlive}};
}

// A drive's state as the snapshot and the changes give it.
void AddState(Json &to, const DriveState &s) {
    to["present"] = s.present;
    // Without a drive, `check` is just the default DD_OK, which would read as a good card; an
    // empty value is given in its place.
    to["card_check"] = s.present ? StatusJson(s.check) : Json();
    to["locked"] = s.locked;
    to["holder"] = HolderJson(s);
}

// The feed's lines: each carries its sequence number, from 1 without gaps.
class Feed {
public:
    explicit Feed(bool json) : json_(json) {}
    // The parameter type is written out in full because inside the class the plain name means this
    // method.
    void Snapshot(const ::ddtool::Snapshot &now, uint64_t interval, bool locksWatched, bool bounded) {
        if (!json_) {
            std::printf("watching every %" PRIu64 " ms%s; the drives now:\n", interval,
                        bounded ? "" : " until Ctrl-C");
            std::vector<Change> all;
            // Never written to, so it stays a survey with nothing in it. Diff against it turns all
            // that is there now into events, and the opening list needs no wording of its own.
            static ::ddtool::Snapshot none;
            Diff(none, now, all);
            for (const Change &c : all) Line(c, 0);
            if (all.empty()) std::printf("  (no drives, no locks)\n");
            std::printf("changes:\n");
        } else {
            Json doc = JsonDocument("watch");
            doc["seq"] = ++seq_;
            doc["event"] = "snapshot";
            doc["time_ms"] = 0;
            doc["interval_ms"] = interval;
            doc["locks_watched"] = locksWatched;
            Json drives = Json::array();
            for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
                // A drive that is gone but still locked is listed, since its lock is still in the
                // table.
                if (!now[d].present && !now[d].locked) continue;
                Json one = {{"drive", d}};
                AddState(one, now[d]);
                drives.push_back(one);
            }
            doc["drives"] = drives;
            PrintJson(doc);
        }
        // Output into a pipe is buffered; without the flush a reader would get the events late and
        // in blocks.
        std::fflush(stdout);
    }
    // Prints the changes; how many there were.
    uint64_t Changes(const std::vector<Change> &changes, uint64_t ms) {
        for (const Change &c : changes) {
            if (!json_) {
                Line(c, ms);
                continue;
            }
            Json line = {{"seq", ++seq_}, {"event", c.event}, {"time_ms", ms}, {"drive", c.drive}};
            AddState(line, c.now);
            // A freed lock names the holder that let go.
            if (std::string(c.event) == "lock_freed") line["holder"] = HolderJson(c.was);
            PrintJson(line);
        }
        std::fflush(stdout);
        return changes.size();
    }

private:
    void Line(const Change &c, uint64_t ms) {
        std::printf("%7.3f s  drive %" PRIu32 ": %s\n", ms / 1000.0, c.drive, Text(c).c_str());
    }
    bool json_;
    uint64_t seq_ = 0;
};

} // namespace

int CmdWatch(const Args &args) {
    Options o;
    if (!ParseOptions(args, {"interval", "for", "changes"}, {"json"}, o) || !o.positional.empty())
        return Usage("watch");
    uint64_t interval = 500, forMs = 0, maxChanges = 0;
    bool hasInterval, timed, counted;
    // An interval of 0 is refused, as the loop would then survey without a pause.
    if (!o.Number("interval", interval, hasInterval) || !o.Number("for", forMs, timed) ||
        !o.Number("changes", maxChanges, counted) || interval == 0)
        return Usage("watch");

    if (const void *library = LibraryCode()) vt::os::AnchorTo(library);
    std::string why;
    const auto *section = static_cast<const vt::SharedSection *>(ViewSharedSection(why));
    if (!section) std::fprintf(stderr, "ddtool: locks are not watched: %s\n", why.c_str());
    Session lib;
    if (!lib.Ok()) return kExitFailed;
    // An interrupt now only ends the loop, so the function returns normally and the Session's
    // destructor stops the library.
    CatchInterrupts();

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    };
    static Snapshot was, now;
    Feed feed(o.Has("json"));
    Take(was, section);
    feed.Snapshot(was, interval, section != nullptr, timed || counted);
    uint64_t seen = 0;
    std::vector<Change> changes;
    // The limits are tested between surveys. With --interval 500 and --for 1200 the third survey,
    // at about 1500 ms, is the last. A survey's changes are all printed, so --changes 1 can show
    // two.
    while (!Interrupted() && (!timed || elapsed() < forMs) && (!counted || seen < maxChanges)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        Take(now, section);
        changes.clear();
        Diff(was, now, changes);
        seen += feed.Changes(changes, elapsed());
        // This survey becomes the one the next is compared with; arrays cannot be assigned, hence
        // the copy.
        std::copy(std::begin(now), std::end(now), std::begin(was));
    }
    return kExitOk;
}

} // namespace ddtool
