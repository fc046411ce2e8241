// ddtool plugins: the library's own scan and survey, run on copies of its
// tables, with every step told.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ddtool.h"
#include "json_out.h"
#include "api/survey.h"
#include "driver/plugin_scan.h"
#include "driver/driver_module.h"
#include "platform/tool_anchor.h"

namespace ddtool {
namespace {

using vt::DriverSlot;
using vt::SurveyEvent;
using vt::SurveyStep;

// One path that the folder walk reported. Either slot holds the claimed slot and why is empty, or
// slot is -1 and why says what kept the path out. A file that got a slot but would not load still
// has its slot here; its reason is looked up at print time.
struct Found {
    std::string path;
    // 0 for the current directory's folder, 1 for the system directory's; the same number indexes
    // dirs in CmdPlugins.
    int pass;
    int32_t slot; // -1: not loaded
    std::string why; // when not loaded
};

// State that OnPlugin fills through its void pointer. CmdPlugins sets pass before each folder
// walk, so a path can be tied to its folder. passOf means something only for slots that were
// claimed; the others keep their initial 0, which would read as the first pass.
struct Scan {
    DriverSlot slots[vt::kDriverSlots] = {};
    int passOf[vt::kDriverSlots] = {};
    std::vector<Found> found;
    int pass = 0;
};

// Called back for a path the folder walk finds. It claims a slot in the private table, loads the
// plug-in there and appends a Found entry, also when the path is turned away, so that the report
// can say why. Slots go out in the order of the calls, which later settles who gets a disputed
// drive.
void OnPlugin(const char *path, void *ctx) {
    Scan &scan = *static_cast<Scan *>(ctx);
    Found f{path, scan.pass, -1, {}};
    // Tell apart the two reasons ClaimSlot can give for -1.
    for (uint32_t s = 0; s < vt::kDriverSlots; ++s)
        if (vt::os::PathsEqual(scan.slots[s].Path, path))
            f.why = "same path as slot " + std::to_string(s) + ": loaded once";
    // ClaimSlot is tried only for a path no slot holds yet, so a negative answer below can be put
    // down to a full table.
    if (f.why.empty()) {
        f.slot = vt::ClaimSlot(scan.slots, path);
        if (f.slot < 0) {
            f.why = "all 128 slots taken: ignored";
        } else {
            // If the allocation fails, a null pointer is stored and the slot stays claimed.
            // CmdPlugins therefore tests for null as well as for Loaded() before it uses the
            // module.
            scan.slots[f.slot].Module.store(new (std::nothrow) vt::DriverModule(path));
            scan.passOf[f.slot] = scan.pass;
        }
    }
    scan.found.push_back(f);
}

// Keeps the survey's events in the order they are reported. ctx must point to the vector that
// CmdPlugins later reads for the answers, the overrides and the drives claimed twice.
void OnAnswer(const SurveyEvent &e, void *ctx) {
    static_cast<std::vector<SurveyEvent> *>(ctx)->push_back(e);
}

// Tells what a missing entry point costs. The table lists the optional ones; a name that is not in
// it gets the mandatory text, so a new optional entry point needs a row here. The JSON "mandatory"
// flag comes from kPluginEntryInfo instead, and the two have to agree.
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

// Puts one survey event into words. The drive is the low 16 bits of the cell: 0x00010005 gives
// drive 5. map is indexed only for Taken, where the drive is known to have an owner; an OutOfRange
// drive may lie past the end of map and is just printed.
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
    // With the error_code overloads a missing or unreadable SDA folder ends the loop and gives an
    // empty or partial list; the throwing forms would end the whole report.
    std::error_code ec;
    const std::string sda = dir + vt::os::kDirSep + "SDA";
    for (fs::directory_iterator it(sda, ec), end; !ec && it != end; it.increment(ec)) {
        // The lower-case copy serves only the extension tests. The path shown keeps the file's own
        // spelling.
        std::string name = it->path().filename().string(), lower = name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto ends = [&](const char *ext) {
            const size_t n = std::strlen(ext);
            return lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0;
        };
        // Both extensions are looked for on either platform, so a library built for the other one
        // is listed too. The ".so." test lets in versioned names such as libx.so.1, which do not
        // end in .so.
        if (!ends(".so") && !ends(".dll") && lower.find(".so.") == std::string::npos) continue;
        const std::string path = sda + vt::os::kDirSep + name;
        bool seen = false;
        // found holds the paths of both passes, including those that got no slot, so a duplicate
        // or surplus plug-in is not reported a second time as ignored.
        for (const Found &f : found) seen = seen || vt::os::PathsEqual(f.path.c_str(), path.c_str());
        if (!seen) out.push_back(path);
    }
    // Directory iteration has no set order; sorting keeps the output the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// What an exported name that resembles a missing entry point tells.
const char *LikelyCause(const std::string &exported, const char *entry) {
    // The order of these tests matters, as the first match wins. _Z9DDSysFiniv stops here, while
    // _DDSysFini@0 goes on to the next test.
    if (exported.rfind("_Z", 0) == 0)
        return "a C++ name: the entry points need C linkage (extern \"C\")";
    if (exported.find('@') != std::string::npos)
        return "a __stdcall name: the entry points are __cdecl (DD_CALL), exported undecorated";
    // Relies on LookAlikes having found the entry's name inside the exported one, ignoring case.
    // With equal lengths nothing but the capitals can differ, as in ddsysfini for DDSysFini.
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
        // The exact name is left out, since it is no look-alike. For DDErase, both dderase and
        // DDEraseEx are kept.
        if (e != entry && lower.find(want) != std::string::npos) out.push_back(e);
    }
    return out;
}

bool g_json = false; // --json: the text below is not printed

// The attribute has the compiler check the arguments against the format, as it does for printf:
// the format is parameter 1 and the values start at parameter 2.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    // With --json, stdout must carry the document alone. Messages that have to reach the user in
    // either mode go to stderr with fprintf instead.
    if (g_json) return;
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

// Spellings used in the JSON output. Scripts may match on them, so they should stay as they are
// even if the wording in Answer changes.
const char *StepName(SurveyStep step) {
    switch (step) {
    case SurveyStep::NotAsked: return "not_asked";
    case SurveyStep::Skipped: return "skipped";
    case SurveyStep::EndOfList: return "end_of_list";
    case SurveyStep::OutOfRange: return "out_of_range";
    case SurveyStep::Taken: return "taken";
    case SurveyStep::Claimed: return "claimed";
    }
    return "unknown";
}

} // namespace

// Scans both folders into a private slot table, surveys the drives, then reports folder by folder,
// followed by the drive map and the disputed drives. The plug-ins are really loaded and asked, so
// their code runs in this process. The text and the JSON document are built side by side in one
// walk; a new fact has to be added to both.
int CmdPlugins(const Args &args) {
    Options o;
    if (!ParseOptions(args, {}, {"json"}, o) || !o.positional.empty()) return Usage("plugins");
    // Has to be set before the first Say, or text would end up in front of the JSON document.
    g_json = o.Has("json");
    Json doc = JsonDocument("plugins");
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
    // The && keeps OwnLibraryPresent from being given a folder that was not found.
    const bool ownOk = sysOk && vt::os::OwnLibraryPresent(folders.System);
    const bool curOk = vt::os::CurrentDirectory(folders.Current, sizeof folders.Current);
    Say("system directory   %s\n", sysOk ? folders.System : "(cannot be found)");
    Say("library file there %s\n", ownOk ? "yes" : "NO");
    Say("current directory  %s\n", curOk ? folders.Current : "(cannot be found)");
    // A plug-in loads only into a process of its own bitness.
    const int libraryBits = ImageBits(LoadedLibraryPath());
    Say("bitness            %d-bit process, %s library\n", kProcessBits,
        libraryBits ? (std::to_string(libraryBits) + "-bit").c_str() : "(cannot be told)");
    doc["process_bits"] = kProcessBits;
    doc["library_bits"] = libraryBits ? Json(libraryBits) : Json(nullptr);
    doc["library"] = LoadedLibraryPath();
    const std::string other = OtherSystemCopy();
    doc["system_copy"] = other.empty() ? Json(nullptr) : Json(other);
    doc["system_directory"] = sysOk ? Json(folders.System) : Json(nullptr);
    doc["library_file_in_system_directory"] = ownOk;
    doc["current_directory"] = curOk ? Json(folders.Current) : Json(nullptr);
    // Objects the library refuses to use make it answer DD_ERR_SYSTEM.
    const std::vector<std::string> inTheWay = ObjectsInTheWay();
    doc["objects_in_the_way"] = inTheWay;
    for (const std::string &line : inTheWay) Say("in the way         %s\n", line.c_str());
    if (!inTheWay.empty())
        Say("\nThe library does not use these shared objects (another user's, or open to\n"
            "others), so DDSysInit answers %s. See \"Shared objects\" in README.md.\n",
            StatusText(DD_ERR_SYSTEM).c_str());
    std::vector<OtherBitnessProcess> others;
    const std::vector<std::string> refusal = OtherBitnessRefusal(&others);
    doc["other_bitness_started"] = Json::array();
    for (const OtherBitnessProcess &p : others)
        doc["other_bitness_started"].push_back({{"pid", p.pid}, {"bits", p.bits}, {"program", p.program}});
    if (!refusal.empty()) Say("\n");
    for (const std::string &line : refusal) Say("%s\n", line.c_str());
    // Decides whether the scan goes ahead. The folder lookups above serve the report; dirs below
    // is built from what folders holds after this call.
    doc["scan_runs"] = vt::GetScanFolders(folders);
    // These keys are set before the early return, so that a document for a scan that cannot run
    // has the same top-level keys as a full one.
    doc["passes"] = Json::array();
    doc["drives"] = Json::array();
    doc["claimed_twice"] = Json::array();
    doc["failing"] = 0;
    if (!doc["scan_runs"].get<bool>()) {
        Say("\nThe scan cannot run: DDSysInit answers %s.\n", StatusText(DD_ERR_SYSTEM).c_str());
        if (const std::string fix = ScanFix(); !fix.empty()) {
            // With --json the fix still reaches the user, on stderr.
            if (g_json) std::fprintf(stderr, "ddtool: the plug-in scan cannot run: %s\n", fix.c_str());
            Say("The reason: %s\n", fix.c_str());
        }
        if (g_json) PrintJson(doc);
        return kExitFailed;
    }

    // The order is the precedence. Plug-ins of the current directory are met first, get the lower
    // slots and so win a drive that a system plug-in also names. The index doubles as the pass
    // number in Found and passOf.
    const char *dirs[2] = {folders.Current, folders.System};
    for (int pass = 0; pass < 2; ++pass) {
        scan->pass = pass;
        vt::ForEachPluginPath(dirs[pass], OnPlugin, scan.get());
    }
    std::vector<SurveyEvent> answers;
    int32_t map[vt::kDriveCount];
    // Runs after both passes, so that the survey sees the complete table. map is not initialised
    // here: the code below relies on this call to fill it with the owning slot, or kNoSlot, for
    // each drive.
    vt::SurveyDrives(scan->slots, map, OnAnswer, &answers);
    int failing = 0; // plug-ins that do not load or serve no drive

    for (int pass = 0; pass < 2; ++pass) {
        Say("\n%s pass: %s%cSDA%c%s\n", pass == 0 ? "first" : "second", dirs[pass],
                    vt::os::kDirSep, vt::os::kDirSep, vt::os::kPluginPattern);
        Json jpass;
        jpass["folder"] = std::string(dirs[pass]) + vt::os::kDirSep + "SDA";
        jpass["pattern"] = std::string(vt::os::kPluginPattern);
        jpass["plugins"] = Json::array();
        jpass["ignored"] = Json::array();
        bool any = false;
        for (const Found &f : scan->found) {
            if (f.pass != pass) continue;
            any = true;
            Json jp;
            jp["path"] = f.path;
            jp["slot"] = f.slot < 0 ? Json(nullptr) : Json(f.slot);
            jp["loaded"] = false;
            jp["reason"] = nullptr;
            jp["serves"] = false;
            jp["overridden"] = false;
            // A path without a slot, whether a duplicate or one too many, is reported but not
            // counted as failing, so it does not change the exit code.
            if (f.slot < 0) {
                Say("  --      %s\n          %s\n", f.path.c_str(), f.why.c_str());
                jp["reason"] = f.why;
                jpass["plugins"].push_back(jp);
                continue;
            }
            Say("  slot %-3d%s\n", f.slot, f.path.c_str());
            const vt::DriverModule *m = scan->slots[f.slot].Module.load();
            if (!m || !m->Loaded()) {
                const std::string why = LoadFailure(f.path);
                Say("          does not load: takes its slot, serves nothing\n          %s\n", why.c_str());
                jp["reason"] = why;
                jpass["plugins"].push_back(jp);
                ++failing;
                continue;
            }
            jp["loaded"] = true;
            jp["exports"] = Json::array();
            jp["lacks"] = Json::array();
            jp["answers"] = Json::array();
            uint32_t exported = 0;
            for (uint32_t i = 0; i < vt::kPluginEntryCount; ++i) exported += m->Exports(i);
            Say("          exports %" PRIu32 " of %" PRIu32 " entry points%s\n", exported,
                        vt::kPluginEntryCount, exported == vt::kPluginEntryCount ? "" : "; lacks:");
            std::vector<std::string> exports;
            // The file's export names are read only when an entry point is missing. If they cannot
            // be read, the missing entries are still listed, just without look-alikes.
            const bool haveExports = exported < vt::kPluginEntryCount && ExportedNames(f.path, exports);
            for (uint32_t i = 0; i < vt::kPluginEntryCount; ++i) {
                const char *name = vt::kPluginEntryInfo[i].name;
                if (m->Exports(i)) {
                    jp["exports"].push_back(name);
                    continue;
                }
                Say("            %-16s %s\n", name, Absent(name));
                Json lack;
                lack["entry"] = name;
                lack["mandatory"] = vt::kPluginEntryInfo[i].mandatory;
                lack["meaning"] = Absent(name);
                lack["look_alikes"] = Json::array();
                if (haveExports)
                    for (const std::string &e : LookAlikes(exports, name)) {
                        Say("              exported as %s: %s\n", e.c_str(), LikelyCause(e, name));
                        lack["look_alikes"].push_back({{"name", e}, {"cause", LikelyCause(e, name)}});
                    }
                jp["lacks"].push_back(lack);
            }
            bool claims = false;
            int32_t overriddenBy = vt::kNoSlot; // the slot that has the drive it named
            uint32_t overriddenDrive = 0;
            for (const SurveyEvent &e : answers)
                if (e.slot == static_cast<uint32_t>(f.slot)) {
                    Say("          %s\n", Answer(e, map).c_str());
                    claims = claims || e.step == SurveyStep::Claimed;
                    const uint32_t d = e.cell & 0xFFFFu;
                    // A plug-in that names its own drive twice also yields Taken, but then map[d]
                    // is its own slot and nothing overrides it. If slot 3 names drive 5 and slot 0
                    // has it, this records slot 0 and drive 5.
                    if (e.step == SurveyStep::Taken && map[d] != f.slot)
                        overriddenBy = map[d], overriddenDrive = d;
                    jp["answers"].push_back({{"index", e.index},
                                             {"step", StepName(e.step)},
                                             {"drive", e.cell & 0xFFFFu},
                                             {"status", StatusJson(e.result)}});
                }
            // Having the needed entry points is not enough: the plug-in must also have won at
            // least one drive in the survey.
            jp["serves"] = m->Serves() && claims;
            // A plug-in whose drive an earlier one has (a current directory's
            // plug-in replacing a system one) is set up as documented.
            const bool overridden = m->Serves() && !claims && overriddenBy != vt::kNoSlot;
            jp["overridden"] = overridden;
            if (overridden) {
                Say("          overridden: drive %" PRIu32 " is slot %d's, found first; this one serves none\n",
                    overriddenDrive, overriddenBy);
            } else if (!m->Serves() || !claims) {
                Say("          serves no drive\n");
                // Overridden plug-ins do not get here, so replacing a system plug-in from the
                // current directory leaves the exit code alone. One that won a drive before it met
                // a taken one counts as serving; its lost drive still shows under "claimed twice".
                ++failing;
            }
            jpass["plugins"].push_back(jp);
        }
        for (const std::string &path : Ignored(dirs[pass], scan->found)) {
            any = true;
            Say("  --      %s\n          ignored: name does not match %s\n", path.c_str(),
                        vt::os::kPluginPattern);
            jpass["ignored"].push_back(path);
        }
        if (!any) Say("  (no plug-ins)\n");
        doc["passes"].push_back(jpass);
    }

    Say("\ndrive map\n");
    bool anyDrive = false;
    // Starts at 1 because drive 0 is the mark that ends a plug-in's list.
    for (uint32_t d = 1; d < vt::kDriveCount; ++d) {
        if (map[d] == vt::kNoSlot) continue;
        anyDrive = true;
        Say("  drive %-2" PRIu32 " slot %-3d %s\n", d, map[d], scan->slots[map[d]].Path);
        doc["drives"].push_back({{"drive", d}, {"slot", map[d]}, {"path", scan->slots[map[d]].Path}});
    }
    if (!anyDrive) Say("  (no drives)\n");

    bool conflict = false;
    for (const SurveyEvent &e : answers) {
        if (e.step != SurveyStep::Taken) continue;
        const uint32_t d = e.cell & 0xFFFFu;
        if (!conflict) Say("\nclaimed twice\n");
        conflict = true;
        doc["claimed_twice"].push_back(
            {{"drive", d}, {"slot", map[d]}, {"also_named_by", e.slot}, {"index", e.index}});
        if (static_cast<uint32_t>(map[d]) == e.slot) {
            Say("  drive %" PRIu32 ": slot %" PRIu32 " named it again at index %" PRIu32
                        " and was asked no further\n",
                        d, e.slot, e.index);
        } else {
            // Slots are handed out pass by pass, so when the passes differ the winner comes from
            // the current directory. With slot 0 from pass 0 and slot 2 from pass 1, the first
            // text applies; with both from one pass, discovery order decided.
            const char *why = scan->passOf[map[d]] != scan->passOf[e.slot]
                                  ? "the current directory's SDA folder is searched before the "
                                    "system directory's"
                                  : "both are in one SDA folder and the search found it first";
            Say("  drive %" PRIu32 ": slot %d wins over slot %" PRIu32
                        ", the lowest slot wins:\n    %s; slot %" PRIu32
                        " was asked no further\n",
                        d, map[d], e.slot, why, e.slot);
        }
    }

    // Must come after the last use of the modules above. The exchange leaves null in the slot
    // rather than a pointer to a deleted module, and deleting null does nothing for slots that
    // were not used. The early return above happens before anything is loaded, so it has nothing
    // to unload.
    for (DriverSlot &slot : scan->slots) delete slot.Module.exchange(nullptr); // DDSysFini, unload
    doc["failing"] = failing;
    if (g_json) PrintJson(doc);
    if (failing > 0) {
        Say("\n%d plug-in%s serve%s no drive\n", failing, failing == 1 ? "" : "s",
                    failing == 1 ? "s" : "");
        return kExitFailed;
    }
    // Even when no plug-in fails, objects in the way or processes of the other bitness make the
    // command fail.
    return inTheWay.empty() && refusal.empty() ? kExitOk : kExitFailed;
}

} // namespace ddtool
