// ddtool plugins: the library's own scan and survey, run on copies of its
// tables, with every step told.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ddtool.h"
#include "driver/discovery.h"
#include "driver/driver_module.h"

namespace ddtool {
namespace {

using vt::DriverSlot;
using vt::SurveyEvent;
using vt::SurveyStep;

struct Found {
    std::string path;
    int pass;
    int32_t slot; // -1: not loaded
    std::string why; // when not loaded
};

struct Scan {
    DriverSlot slots[vt::kDriverSlots] = {};
    int passOf[vt::kDriverSlots] = {};
    std::vector<Found> found;
    int pass = 0;
};

void OnPlugin(const char *path, void *ctx) {
    Scan &scan = *static_cast<Scan *>(ctx);
    Found f{path, scan.pass, -1, {}};
    // Tell apart the two reasons ClaimSlot can give for -1.
    for (uint32_t s = 0; s < vt::kDriverSlots; ++s)
        if (vt::os::PathsEqual(scan.slots[s].Path, path))
            f.why = "same path as slot " + std::to_string(s) + ": loaded once";
    if (f.why.empty()) {
        f.slot = vt::ClaimSlot(scan.slots, path);
        if (f.slot < 0) {
            f.why = "all 128 slots taken: ignored";
        } else {
            scan.slots[f.slot].Module.store(new (std::nothrow) vt::DriverModule(path));
            scan.passOf[f.slot] = scan.pass;
        }
    }
    scan.found.push_back(f);
}

void OnAnswer(const SurveyEvent &e, void *ctx) {
    static_cast<std::vector<SurveyEvent> *>(ctx)->push_back(e);
}

const char *Absent(const char *name) {
    static const struct {
        const char *name, *meaning;
    } kMeaning[] = {
        {"DDSysFini", "not called at unload"},
        {"DDLockDrive", "the lock still works, the plug-in is not told"},
        {"DDUnlockDrive", "the unlock still works, the plug-in is not told"},
        {"DDChangeSA", "DDChangeSA answers DD_ERR_NOT_SUPPORTED"},
        {"DDErase", "DDErase answers DD_ERR_NOT_SUPPORTED"},
        {"DDSecureErase", "DDSecureErase answers DD_ERR_NOT_SUPPORTED"},
        {"DDIOControl", "DDIOControl answers DD_ERR_NOT_SUPPORTED"},
    };
    for (const auto &m : kMeaning)
        if (std::strcmp(m.name, name) == 0) return m.meaning;
    return "mandatory: the plug-in is never asked for drives";
}

std::string Answer(const SurveyEvent &e, const int32_t *map) {
    const uint32_t d = e.cell & 0xFFFFu;
    char head[64];
    std::snprintf(head, sizeof head, "index %2" PRIu32 ": ", e.index);
    switch (e.step) {
    case SurveyStep::NotAsked: return "not asked: it lacks a mandatory entry point";
    case SurveyStep::Skipped: return head + StatusText(e.result) + ", index skipped";
    case SurveyStep::EndOfList: return std::string(head) + "drive 0, end of its list";
    case SurveyStep::OutOfRange:
        return std::string(head) + "drive " + std::to_string(d) + ", no such drive: index skipped";
    case SurveyStep::Taken:
        return std::string(head) + "drive " + std::to_string(d) + ", already slot " +
               std::to_string(map[d]) + "'s: asked no further";
    case SurveyStep::Claimed: return std::string(head) + "drive " + std::to_string(d) + ", claimed";
    }
    return {};
}

// Files in an SDA folder that look like libraries but that the scan passed
// over, since their names do not match the pattern.
std::vector<std::string> Ignored(const std::string &dir, const std::vector<Found> &found) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    const std::string sda = dir + vt::os::kDirSep + "SDA";
    for (fs::directory_iterator it(sda, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string(), lower = name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto ends = [&](const char *ext) {
            const size_t n = std::strlen(ext);
            return lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0;
        };
        if (!ends(".so") && !ends(".dll") && lower.find(".so.") == std::string::npos) continue;
        const std::string path = sda + vt::os::kDirSep + name;
        bool seen = false;
        for (const Found &f : found) seen = seen || vt::os::PathsEqual(f.path.c_str(), path.c_str());
        if (!seen) out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What an exported name that resembles a missing entry point tells.
const char *LikelyCause(const std::string &exported, const char *entry) {
    if (exported.rfind("_Z", 0) == 0)
        return "a C++ name: the entry points need C linkage (extern \"C\")";
    if (exported.find('@') != std::string::npos)
        return "a __stdcall name: the entry points are __cdecl (DD_CALL), exported undecorated";
    if (exported.size() == std::strlen(entry)) return "spelt with other capitals: names are exact";
    return "a different name: the entry point must be exported as it is named";
}

// Exported names that contain a missing entry's name, ignoring case.
std::vector<std::string> LookAlikes(const std::vector<std::string> &exports, const char *entry) {
    std::string want = entry;
    for (char &c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> out;
    for (const std::string &e : exports) {
        std::string lower = e;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (e != entry && lower.find(want) != std::string::npos) out.push_back(e);
    }
    return out;
}

} // namespace

int CmdPlugins(const Args &args) {
    if (!args.empty()) return Usage("plugins");
    const void *library = LibraryCode();
    if (!library) {
        std::fprintf(stderr, "ddtool: the vantrell library is not loaded\n");
        return kExitFailed;
    }
    vt::os::AnchorTo(library);
    WarnOfOtherCopy();

    auto scan = std::make_unique<Scan>();
    vt::ScanFolders folders{};
    const bool sysOk = vt::os::SystemDirectory(folders.System, sizeof folders.System);
    const bool ownOk = sysOk && vt::os::OwnLibraryPresent(folders.System);
    const bool curOk = vt::os::CurrentDirectory(folders.Current, sizeof folders.Current);
    std::printf("system directory   %s\n", sysOk ? folders.System : "(cannot be found)");
    std::printf("library file there %s\n", ownOk ? "yes" : "NO");
    std::printf("current directory  %s\n", curOk ? folders.Current : "(cannot be found)");
    if (!vt::GetScanFolders(folders)) {
        std::printf("\nThe scan cannot run: DDSysInit answers %s.\n", StatusText(DD_ERR_SYSTEM).c_str());
        return kExitFailed;
    }

    const char *dirs[2] = {folders.Current, folders.System};
    for (int pass = 0; pass < 2; ++pass) {
        scan->pass = pass;
        vt::ForEachPluginPath(dirs[pass], OnPlugin, scan.get());
    }
    std::vector<SurveyEvent> answers;
    int32_t map[vt::kDriveCount];
    vt::SurveyDrives(scan->slots, map, OnAnswer, &answers);
    int failing = 0; // plug-ins that do not load or serve no drive

    for (int pass = 0; pass < 2; ++pass) {
        std::printf("\n%s pass: %s%cSDA%c%s\n", pass == 0 ? "first" : "second", dirs[pass],
                    vt::os::kDirSep, vt::os::kDirSep, vt::os::kPluginPattern);
        bool any = false;
        for (const Found &f : scan->found) {
            if (f.pass != pass) continue;
            any = true;
            if (f.slot < 0) {
                std::printf("  --      %s\n          %s\n", f.path.c_str(), f.why.c_str());
                continue;
            }
            std::printf("  slot %-3d%s\n", f.slot, f.path.c_str());
            const vt::DriverModule *m = scan->slots[f.slot].Module.load();
            if (!m || !m->Loaded()) {
                std::printf("          does not load: takes its slot, serves nothing\n          %s\n",
                            LoadFailure(f.path).c_str());
                ++failing;
                continue;
            }
            uint32_t exported = 0;
            for (uint32_t i = 0; i < vt::kPluginEntryCount; ++i) exported += m->Exports(i);
            std::printf("          exports %" PRIu32 " of %" PRIu32 " entry points%s\n", exported,
                        vt::kPluginEntryCount, exported == vt::kPluginEntryCount ? "" : "; lacks:");
            std::vector<std::string> exports;
            const bool haveExports = exported < vt::kPluginEntryCount && ExportedNames(f.path, exports);
            for (uint32_t i = 0; i < vt::kPluginEntryCount; ++i) {
                if (m->Exports(i)) continue;
                const char *name = vt::kPluginEntryInfo[i].name;
                std::printf("            %-16s %s\n", name, Absent(name));
                if (haveExports)
                    for (const std::string &e : LookAlikes(exports, name))
                        std::printf("              exported as %s: %s\n", e.c_str(), LikelyCause(e, name));
            }
            bool claims = false;
            for (const SurveyEvent &e : answers)
                if (e.slot == static_cast<uint32_t>(f.slot)) {
                    std::printf("          %s\n", Answer(e, map).c_str());
                    claims = claims || e.step == SurveyStep::Claimed;
                }
            if (!m->Serves() || !claims) {
                std::printf("          serves no drive\n");
                ++failing;
            }
        }
        for (const std::string &path : Ignored(dirs[pass], scan->found)) {
            any = true;
            std::printf("  --      %s\n          ignored: name does not match %s\n", path.c_str(),
                        vt::os::kPluginPattern);
        }
        if (!any) std::printf("  (no plug-ins)\n");
    }

    std::printf("\ndrive map\n");
    bool anyDrive = false;
    for (uint32_t d = 1; d < vt::kDriveCount; ++d) {
        if (map[d] == vt::kNoSlot) continue;
        anyDrive = true;
        std::printf("  drive %-2" PRIu32 " slot %-3d %s\n", d, map[d], scan->slots[map[d]].Path);
    }
    if (!anyDrive) std::printf("  (no drives)\n");

    bool conflict = false;
    for (const SurveyEvent &e : answers) {
        if (e.step != SurveyStep::Taken) continue;
        const uint32_t d = e.cell & 0xFFFFu;
        if (!conflict) std::printf("\nclaimed twice\n");
        conflict = true;
        if (static_cast<uint32_t>(map[d]) == e.slot) {
            std::printf("  drive %" PRIu32 ": slot %" PRIu32 " named it again at index %" PRIu32
                        " and was asked no further\n",
                        d, e.slot, e.index);
        } else {
            const char *why = scan->passOf[map[d]] != scan->passOf[e.slot]
                                  ? "the current directory's SDA folder is searched before the "
                                    "system directory's"
                                  : "both are in one SDA folder and the search found it first";
            std::printf("  drive %" PRIu32 ": slot %d wins over slot %" PRIu32
                        ", the lowest slot wins:\n    %s; slot %" PRIu32
                        " was asked no further\n",
                        d, map[d], e.slot, why, e.slot);
        }
    }

    for (DriverSlot &slot : scan->slots) delete slot.Module.exchange(nullptr); // DDSysFini, unload
    if (failing > 0) {
        std::printf("\n%d plug-in%s serve%s no drive\n", failing, failing == 1 ? "" : "s",
                    failing == 1 ? "s" : "");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace ddtool
