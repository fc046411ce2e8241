// ddtool trace: reads the files the call-trace spy wrote (tools/spy) and
// prints the calls of all their processes merged into one timeline, and a
// summary per function. Times are placed on one clock through each
// process's start time in its header line. Reading is trace_reader.cpp.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "ddtool.h"
#include "trace_html.h"
#include "trace_reader.h"

namespace ddtool {
namespace {

void PrintText(const TraceSet &set) {
    const uint64_t first = set.calls.empty() ? 0 : set.calls.front().timeUs;
    std::printf("%12s %7s %7s  call\n", "+us", "pid", "tid");
    for (const TraceCall &c : set.calls)
        std::printf("%12" PRIu64 " %7u %7u  %s(%s) = %s  %.1fus\n", c.timeUs - first, c.pid, c.tid,
                    c.function.c_str(), c.arguments.c_str(), c.status.c_str(), c.durationUs);
    std::printf("\n%-17s %8s %7s %12s %10s %10s  statuses\n", "function", "calls", "errors", "total_us",
                "mean_us", "max_us");
    for (const FnSummary &s : Summarise(set)) {
        std::printf("%-17s %8" PRIu64 " %7" PRIu64 " %12.1f %10.1f %10.1f  ", s.function.c_str(), s.calls,
                    s.errors, s.totalUs, s.totalUs / static_cast<double>(s.calls), s.maxUs);
        for (size_t i = 0; i < s.statuses.size(); ++i)
            std::printf("%s%s x%" PRIu64, i ? ", " : "", s.statuses[i].first.c_str(), s.statuses[i].second);
        std::printf("\n");
    }
}

// On stderr: each file's unreadable lines (the first few by number, then
// the count) and why a file could not be read to its end.
void ReportProblems(const TraceSet &set) {
    for (const TraceFileStats &f : set.files) {
        for (const UnreadableLine &u : f.firstUnreadable)
            std::fprintf(stderr, "ddtool: %s:%" PRIu64 ": %s, counted as unreadable\n", f.path.c_str(), u.line,
                         u.reason.c_str());
        if (f.unreadable > 0)
            std::fprintf(stderr, "ddtool: %s: %" PRIu64 " of %" PRIu64 " lines unreadable\n", f.path.c_str(),
                         f.unreadable, f.lines);
        if (!f.error.empty())
            std::fprintf(stderr, "ddtool: %s: %s; its calls up to there are shown\n", f.path.c_str(),
                         f.error.c_str());
    }
}

} // namespace

int CmdTrace(const Args &args) {
    // --html alone is a flag (the page on stdout) and --html=OUT names a file:
    // "--html OUT" could not be told from "--html FILE...".
    Args rest;
    bool html = false;
    std::string htmlOut = "-";
    for (const std::string &a : args) {
        if (a == "--html" || a.rfind("--html=", 0) == 0) {
            html = true;
            if (a.size() > 7) htmlOut = a.substr(7);
        } else {
            rest.push_back(a);
        }
    }
    Options o;
    if (!ParseOptions(rest, {"from", "to"}, {"json"}, o) || o.positional.empty() || (html && o.Has("json")))
        return Usage("trace");
    // µs of a long trace go past 32 bits, which Options::Number stops at.
    auto micros = [&](const char *name, uint64_t &value, bool &given) {
        given = false;
        for (const auto &[n, v] : o.named)
            if (n == name) {
                given = true;
                if (!ParseU64(v, value)) {
                    std::fprintf(stderr, "ddtool: --%s needs a number of us, not \"%s\"\n", name, v.c_str());
                    return false;
                }
            }
        return true;
    };
    TimeRange range;
    if (!micros("from", range.fromUs, range.hasFrom) || !micros("to", range.toUs, range.hasTo) ||
        ((range.hasFrom || range.hasTo) && !html) || (range.hasFrom && range.hasTo && range.toUs <= range.fromUs))
        return Usage("trace");
    TraceSet set;
    bool readAll = true;
    for (const std::string &path : o.positional) readAll = ReadTraceFile(set, path) && readAll;
    MergeTimeline(set);
    ReportProblems(set);
    if (html) {
        const std::string page = TraceHtmlText(set, range);
        OutputFile out(htmlOut);
        if (!out.Open()) return kExitHost;
        if (!out.Write(reinterpret_cast<const uint8_t *>(page.data()), page.size()) || !out.Commit()) {
            std::fprintf(stderr, "ddtool: the page was not written: %s\n", out.AfterFailure().c_str());
            return kExitHost;
        }
        if (!out.IsStdout()) std::fprintf(stderr, "ddtool: page written to %s\n", htmlOut.c_str());
    } else if (o.Has("json")) {
        std::printf("%s\n", TraceJsonText(set).c_str());
    } else {
        PrintText(set);
    }
    return readAll ? kExitOk : kExitHost;
}

} // namespace ddtool
