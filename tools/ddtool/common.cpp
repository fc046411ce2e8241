// Status names, number and option parsing, the library session, progress.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "ddtool.h"
#include "platform/os.h"
#include "platform/tool_anchor.h"
#include "state/process_state.h"
#include "sdsim.h"
#include "vantrell_status.h"

namespace ddtool {
// Looks the number up in the library's own codes first and in SDSim's second, so a number known to
// both gets the library's name. The number is always printed as well, because a plug-in may use a
// code for something else.
std::string StatusText(DDStatus status) {
    char num[16];
    std::snprintf(num, sizeof num, "0x%04" PRIX32, status);
    if (vantrell_status_known(status)) return std::string(vantrell_status_name(status)) + " (" + num + ")";
    if (sdsim_status_known(status))
        return std::string(sdsim_status_name(status)) + " (" + num + ", the plug-in's own code if it is SDSim)";
    return std::string(num) + " (the plug-in's own code)";
}

// Success goes to stdout and failure to stderr. The status is handed back unchanged, so a caller
// can report and test it in one expression.
DDStatus Report(const std::string &what, DDStatus status) {
    std::FILE *to = status == DD_OK ? stdout : stderr;
    std::fprintf(to, "%s: %s\n", what.c_str(), StatusText(status).c_str());
    if (status != DD_OK)
        if (vantrell_status_known(status)) std::fprintf(to, "  (%s)\n", vantrell_status_text(status));
    return status;
}

// Takes decimal, or hex after 0x, and the whole text must be used up: "12a" and a bare "0x" are
// refused. `out` may be overwritten even when the result is false.
bool ParseU64(const std::string &text, uint64_t &out) {
    // strtoull itself would accept a sign and turn "-1" into a huge number.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char *end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // The base is given outright, so a leading zero does not mean octal: "010" is ten.
    out = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    return end && *end == '\0';
}

// Unlike ParseU64, leaves `out` as it was on failure.
bool ParseU32(const std::string &text, uint32_t &out) {
    uint64_t v;
    if (!ParseU64(text, v) || v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParseDrive(const std::string &text, uint32_t &drive) {
    // The library reads only the low 16 bits and passes the rest on to the
    // plug-in, so 65541 would reach drive 5: the tool takes the number as
    // written or not at all.
    if (!ParseU32(text, drive) || drive < 1 || drive > DD_MAX_DRIVE) {
        std::fprintf(stderr, "ddtool: \"%s\" is not a drive number: a drive is 1 to %u\n",
                     text.c_str(), static_cast<unsigned>(DD_MAX_DRIVE));
        return false;
    }
    return true;
}

// Flags are stored in `named` with an empty value, so this answers for them and for options with a
// value alike.
bool Options::Has(const std::string &name) const {
    for (const auto &[n, v] : named)
        if (n == name) return true;
    return false;
}

// An option that is absent leaves `out` alone, so the caller's default stands. If it is repeated
// the last one counts, but each has to be a valid number.
bool Options::Number(const std::string &name, uint64_t &out, bool &given) const {
    given = false;
    for (const auto &[n, v] : named) {
        if (n != name) continue;
        given = true;
        uint32_t n32;
        if (!ParseU32(v, n32)) {
            std::fprintf(stderr, "ddtool: --%s needs a number up to 0xFFFFFFFF, not \"%s\"\n",
                         name.c_str(), v.c_str());
            return false;
        }
        out = n32;
    }
    return true;
}

// Splits the words into named options and positionals, each kept in the order given. `valued`
// lists the names that need a value, `flags` those that must not have one. False means the problem
// has been printed.
bool ParseOptions(const Args &args, const Args &valued, const Args &flags, Options &out) {
    auto listed = [](const Args &list, const std::string &name) {
        for (const std::string &s : list)
            if (s == name) return true;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A word without the two dashes, and "--" alone, is a positional; so is "-", and also
        // "-x".
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        const size_t eq = name.find('=');
        // Cut at the first "=", so a value may contain more of them: "--name=a=b" gives "a=b".
        if (eq != std::string::npos) value = name.substr(eq + 1), name.resize(eq);
        if (listed(valued, name)) {
            if (eq == std::string::npos) {
                if (i + 1 >= args.size()) {
                    std::fprintf(stderr, "ddtool: --%s needs a value\n", name.c_str());
                    return false;
                }
                // The next word is taken whatever it looks like: "--for --json" makes "--json" the
                // value.
                value = args[++i];
            }
        } else if (!listed(flags, name) || eq != std::string::npos) {
            std::fprintf(stderr, "ddtool: unknown option %s\n", a.c_str());
            return false;
        }
        out.named.emplace_back(name, value);
    }
    return true;
}

void WarnOfOtherCopy() {
    static bool warned = false; // commands that start a session warn too
    const std::string other = OtherSystemCopy();
    if (other.empty() || warned) return;
    warned = true;
    std::fprintf(stderr,
                 "ddtool: warning: this process uses %s, not %s: processes that load\n"
                 "  different copies of the library keep different drive locks and counts\n",
                 LoadedLibraryPath().c_str(), other.c_str());
}

// Empty when no process of the other bitness has the library started. Otherwise gives the message
// line by line, and fills `processes`, if given, with the entries listed.
std::vector<std::string> OtherBitnessRefusal(std::vector<OtherBitnessProcess> *processes) {
    vt::os::StartedProcess listed[16];
    // `n` counts all such processes while the array holds 16, hence the double bound in the loop
    // below; with n = 20 the text ends in "and 4 more".
    const uint32_t n = vt::os::OtherBitnessStarted(listed, 16);
    if (n == 0) return {};
    const uint32_t bits = vt::os::ProcessBits(), other = bits == 64 ? 32 : 64;
    std::vector<std::string> lines;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%" PRIu32 " %" PRIu32 "-bit process%s ha%s the library started: each bitness keeps a lock", n,
                  other, n == 1 ? "" : "es", n == 1 ? "s" : "ve");
    lines.emplace_back(line);
    std::snprintf(line, sizeof line,
                  "table of its own, so DDSysInit in this %" PRIu32 "-bit process answers %s until %s stop%s:", bits,
                  StatusText(DD_ERR_SYSTEM).c_str(), n == 1 ? "it" : "they", n == 1 ? "s" : "");
    lines.emplace_back(line);
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        std::snprintf(line, sizeof line, "  pid %" PRIu32 "  %s (%" PRIu32 "-bit)", listed[i].pid, listed[i].program,
                      listed[i].bits);
        lines.emplace_back(line);
        if (processes) processes->push_back({listed[i].pid, listed[i].bits, listed[i].program});
    }
    if (n > 16) lines.emplace_back("  and " + std::to_string(n - 16) + " more");
    lines.emplace_back("Run one bitness at a time (see \"Both bitnesses on one machine\" in README.md).");
    return lines;
}

// Returns the first obstacle to the plug-in scan, or an empty string if none of the three checks
// finds one. The library check needs the system directory, so that comes first.
std::string ScanFix() {
    char system[vt::kPathSize], current[vt::kPathSize];
    if (!vt::os::SystemDirectory(system, sizeof system)) return "the system directory cannot be found";
    if (!vt::os::OwnLibraryPresent(system)) return MissingLibraryFix(system);
    if (!vt::os::CurrentDirectory(current, sizeof current))
        return "the current directory cannot be found (was it removed?): start the program\n"
               "  from a folder that exists";
    return {};
}

Session::Session() {
    // Which copy of the library this process loaded decides whose locks and
    // counts every answer below reflects.
    WarnOfOtherCopy();
    failure_ = DDSysInit();
    started_ = failure_ == DD_OK;
    if (!started_) Report("DDSysInit", failure_);
    // Only this status gets the longer search for a cause; for others the line from Report is all.
    if (failure_ == DD_ERR_SYSTEM) {
        if (const void *library = LibraryCode()) vt::os::AnchorTo(library);
        for (const std::string &line : ObjectsInTheWay())
            std::fprintf(stderr, "  in the way: %s\n", line.c_str());
        if (const std::string fix = ScanFix(); !fix.empty())
            std::fprintf(stderr, "  the plug-in scan cannot run: %s\n", fix.c_str());
        for (const std::string &line : OtherBitnessRefusal()) std::fprintf(stderr, "  %s\n", line.c_str());
        std::fprintf(stderr, "  (\"ddtool plugins\" shows what the plug-in scan finds)\n");
    }
    ok_ = started_;
}

// The other constructor has run to its end before this body starts, so the library is up or the
// failure has already been reported.
Session::Session(uint32_t drive) : Session() {
    if (!started_) return;
    // Starting the library set this to true; with a drive asked for, Ok() must wait for DDInit as
    // well.
    ok_ = false;
    failure_ = DDInit(&handle_, drive);
    if (failure_ != DD_OK) {
        Report("DDInit on drive " + std::to_string(drive & 0xFFFFu), failure_);
        // Zero means no open drive, so the destructor skips DDFini. It still calls DDSysFini, as
        // the library did start.
        handle_ = 0;
        return;
    }
    ok_ = true;
}

// Undoes the constructors in reverse: the handle is closed while the library is still running. A
// destructor cannot return a status, so failures are printed.
Session::~Session() {
    if (handle_ != 0) {
        DDStatus s = DDFini(handle_);
        if (s != DD_OK) Report("DDFini", s);
    }
    if (started_) {
        DDStatus s = DDSysFini();
        if (s != DD_OK) Report("DDSysFini", s);
    }
}

// The function takes its output cells as plain integers, so the compiler cannot notice two swapped
// fields: the order here decides which value lands where.
DDStatus Identify(uint32_t handle, CardIdentity &c) {
    auto p = [](uint32_t &cell) { return reinterpret_cast<uintptr_t>(&cell); };
    return DDIdentify(p(c.drive), p(c.blockSize), p(c.userBlocks), p(c.protectedBlocks),
                      p(c.mkbBytes), p(c.manufacturer), p(c.oem), p(c.revision), p(c.serial),
                      p(c.date), p(c.flags), handle);
}

// A total of 0 becomes 1, because Update divides by it. Nothing is drawn unless stdout is a
// terminal, which keeps the bar out of files and pipes.
Progress::Progress(const std::string &what, uint64_t total)
    : what_(what), total_(total ? total : 1), shown_(StdoutIsTerminal()) {}

// Ends the bar's line if one was drawn, and turns later updates off so they cannot draw over what
// follows.
void Progress::Finish() {
    if (shown_ && lastPercent_ >= 0) std::printf("\n");
    lastPercent_ = -1;
    shown_ = false;
}

void Progress::Update(uint64_t done) {
    if (!shown_) return;
    const int percent = static_cast<int>(done * 100 / total_);
    // Redraws when the whole percentage changes, so frequent calls cost little. 3 of 8 is 37
    // percent, which fills 14 of the 40 places.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::printf("\r%s [%.*s%*s] %3d%%", what_.c_str(), filled,
                "########################################", kWidth - filled, "", percent);
    // The line has no newline yet, so it might not appear without the flush.
    std::fflush(stdout);
}

// Empty when the bitness matches or is given as 0, so a caller can tell that there is nothing to
// add.
std::string OtherBitnessNote(int fileBits) {
    if (fileBits == 0 || fileBits == kProcessBits) return {};
    const std::string file = std::to_string(fileBits), own = std::to_string(kProcessBits);
    return "a " + file + "-bit plug-in, of the other bitness: this process and the library are " + own +
           "-bit,\n          and a plug-in must match the bitness of the process that loads it\n"
           "          (a " + file + "-bit plug-in serves " + file + "-bit programs, from the " + file +
           "-bit library's SDA folder)";
}

} // namespace ddtool
