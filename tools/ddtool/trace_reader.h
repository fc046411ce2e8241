// Reading the call-trace spy's files (tools/spy) back: every line is
// counted, as a call, a comment or an unreadable line; lines have a length
// bound; a read error is an error, not an end of file. Also the JSON form
// of what was read (docs/ddtool-json.md, "trace"). The fuzz target over
// trace files (tests/fuzz) uses these as ddtool trace does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ddtool {

// Longer lines are unreadable; the spy's longest is about 9 KB (a 4096-byte
// buffer in hex).
constexpr size_t kMaxTraceLine = 64 * 1024;

struct TraceCall {
    uint64_t timeUs = 0; // on the merged clock: Unix time in µs where the header gave it
    uint32_t pid = 0, tid = 0;
    std::string function, arguments;
    std::string status; // "DD_OK", "0x200C" (a plug-in's own), or an old trace's words
    bool hasCode = false;
    uint32_t code = 0;
    double durationUs = 0;
    size_t order = 0; // position in the input, for a stable merge
};

struct UnreadableLine {
    uint64_t line = 0;
    std::string reason;
};

struct TraceFileStats {
    std::string path;
    uint64_t lines = 0, calls = 0, comments = 0, unreadable = 0;
    std::vector<UnreadableLine> firstUnreadable; // the first few
    std::string error;                           // why the file could not be read to its end
};

struct TraceSet {
    std::vector<TraceCall> calls;
    std::vector<TraceFileStats> files;
    std::map<uint32_t, std::string> programs; // pid -> program, from the headers
};

// Reads one file into `set`; false (and `error` set) when it could not be
// opened or read to its end; what was read before stays.
bool ReadTraceFile(TraceSet &set, const std::string &path);
// The same for a file's bytes in memory.
void ReadTraceBytes(TraceSet &set, const std::string &name, const char *data, size_t size);

// Orders the calls of all files by time, input order for equal times.
void MergeTimeline(TraceSet &set);

struct FnSummary {
    std::string function;
    uint64_t calls = 0, errors = 0;
    double totalUs = 0, maxUs = 0;
    std::vector<std::pair<std::string, uint64_t>> statuses; // in order of first sight
};
std::vector<FnSummary> Summarise(const TraceSet &set); // by function name

// Times and durations as every output shows them: to a tenth of a µs.
double RoundedUs(double us);

// The JSON document, one line (docs/ddtool-json.md); always valid JSON.
std::string TraceJsonText(const TraceSet &set);

} // namespace ddtool
