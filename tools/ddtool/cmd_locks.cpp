// ddtool locks: the drive locks as the shared section records them.
#include <cinttypes>
#include <cstdio>

#include "ddtool.h"
#include "json_out.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "state/shared_section.h"

namespace ddtool {

int CmdLocks(const Args &args) {
    Options o;
    if (!ParseOptions(args, {}, {"all", "json"}, o) || !o.positional.empty()) return Usage("locks");
    const bool json = o.Has("json");
    const void *library = LibraryCode();
    if (!library) {
        std::fprintf(stderr, "ddtool: the vantrell library is not loaded\n");
        return kExitFailed;
    }
    vt::os::AnchorTo(library); // liveness objects are named after the library's folder
    // The table read here is the loaded copy's: another copy's locks are not in it.
    WarnOfOtherCopy();
    std::string why;
    const auto *section = static_cast<const vt::SharedSection *>(ViewSharedSection(why));
    if (!section) {
        std::fprintf(stderr, "ddtool: cannot read the shared section: %s\n", why.c_str());
        return kExitFailed;
    }
    // The words are read as they stand, like the card operations' lock test.
    auto word = [](const uint32_t &w) { return vt::Shared32(const_cast<uint32_t &>(w)).load(); };
    Json doc = JsonDocument("locks");
    const std::string other = OtherSystemCopy();
    doc["system_copy"] = other.empty() ? Json(nullptr) : Json(other);
    doc["sys_init_count"] = word(section->SysInitCount);
    doc["next_proc_id"] = word(section->NextProcID);
    doc["drives"] = Json::array();
    // The other bitness's locks live in its own DLL's table, which is not
    // this one: say so rather than show a table that looks free.
    std::vector<OtherBitnessProcess> others;
    const std::vector<std::string> refusal = OtherBitnessRefusal(&others);
    doc["other_bitness_started"] = Json::array();
    for (const OtherBitnessProcess &p : others)
        doc["other_bitness_started"].push_back({{"pid", p.pid}, {"bits", p.bits}, {"program", p.program}});
    if (!json)
        for (const std::string &line : refusal) std::printf("%s\n", line.c_str());
    if (!json && !refusal.empty()) std::printf("Their drive locks are not in the table below.\n\n");
    if (!json) {
        std::printf("SysInitCount %" PRIu32 ", NextProcID %" PRIu32 "\n", word(section->SysInitCount),
                    word(section->NextProcID));
        std::printf("\ndrive  state   ProcID  handle  holder\n");
    }
    uint32_t locked = 0;
    for (uint32_t d = 1; d < vt::kDriveCount; ++d) {
        const vt::ExHandleEntry &e = section->ExHandleTbl[d];
        const uint32_t state = word(e.State), proc = word(e.ProcID), handle = word(e.Handle);
        if (state == 0 && !o.Has("all")) continue;
        Json entry;
        entry["drive"] = d;
        entry["locked"] = state != 0;
        if (state == 0) {
            doc["drives"].push_back(entry);
            if (!json) std::printf("%5" PRIu32 "  free\n", d);
            continue;
        }
        ++locked;
        const bool alive = vt::os::ProcessAlive(proc);
        entry["proc_id"] = proc;
        entry["handle"] = handle;
        entry["holder_running"] = alive;
        doc["drives"].push_back(entry);
        if (!json)
            std::printf("%5" PRIu32 "  locked  %6" PRIu32 "  %6" PRIu32 "  %s\n", d, proc, handle,
                        alive ? "running" : "ended: the lock no longer counts");
    }
    if (json) PrintJson(doc);
    else if (locked == 0) std::printf("(no drive is locked)\n");
    return kExitOk;
}

} // namespace ddtool
