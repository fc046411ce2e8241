// ddtool trace: reads the files the call-trace spy wrote (tools/spy) and
// prints the calls of all their processes merged into one timeline, and a
// summary per function. Times are placed on one clock through each
// process's start time in its header line.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ddtool.h"

namespace ddtool {
namespace {

struct TraceCall {
    uint64_t timeUs = 0; // on the merged clock: Unix time in µs where the header gave it
    uint32_t pid = 0, tid = 0;
    std::string function, arguments, status;
    double durationUs = 0;
    size_t order = 0; // position in the input, for a stable merge
};

bool ParseHeader(const std::string &line, uint32_t &pid, uint64_t &startUs) {
    unsigned p = 0;
    unsigned long long start = 0;
    if (std::sscanf(line.c_str(), "# vantrell-trace %*u pid=%u start_unix_us=%llu", &p, &start) != 2)
        return false;
    pid = p;
    startUs = start;
    return true;
}

// "<µs> <pid> <tid> <function>(<arguments>) = <status> <duration>us"
bool ParseCall(const std::string &line, TraceCall &c) {
    unsigned long long t = 0;
    unsigned pid = 0, tid = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llu %u %u %n", &t, &pid, &tid, &consumed) != 3 || consumed == 0)
        return false;
    const size_t open = line.find('(', static_cast<size_t>(consumed));
    const size_t eq = line.rfind(") = ");
    if (open == std::string::npos || eq == std::string::npos || eq < open) return false;
    const std::string tail = line.substr(eq + 4);
    const size_t space = tail.find(' ');
    if (space == std::string::npos) return false;
    char *end = nullptr;
    const std::string duration = tail.substr(space + 1);
    const double us = std::strtod(duration.c_str(), &end);
    if (end == duration.c_str() || std::string(end) != "us") return false;
    c.timeUs = t;
    c.pid = pid;
    c.tid = tid;
    c.function = line.substr(static_cast<size_t>(consumed), open - static_cast<size_t>(consumed));
    c.arguments = line.substr(open + 1, eq - open - 1);
    c.status = tail.substr(0, space);
    c.durationUs = us;
    return !c.function.empty();
}

// Reads one file; false when it cannot be read. Lines that are neither
// comments nor calls are reported and skipped.
bool ReadTrace(const std::string &path, std::vector<TraceCall> &calls) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ddtool: cannot read %s\n", path.c_str());
        return false;
    }
    std::map<uint32_t, uint64_t> starts; // pid -> start, from this file's headers
    std::vector<TraceCall> mine;
    size_t number = 0, bad = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        uint32_t pid;
        uint64_t start;
        if (ParseHeader(line, pid, start)) {
            starts[pid] = start;
            continue;
        }
        if (line[0] == '#') continue;
        TraceCall c;
        if (!ParseCall(line, c)) {
            if (++bad <= 5) std::fprintf(stderr, "ddtool: %s:%zu: not a trace line, skipped\n", path.c_str(), number);
            continue;
        }
        const auto it = starts.find(c.pid);
        if (it != starts.end()) c.timeUs += it->second;
        mine.push_back(std::move(c));
    }
    if (bad > 5) std::fprintf(stderr, "ddtool: %s: %zu lines skipped in all\n", path.c_str(), bad);
    for (TraceCall &c : mine) {
        c.order = calls.size();
        calls.push_back(std::move(c));
    }
    return true;
}

struct FnSummary {
    uint64_t calls = 0, errors = 0;
    double totalUs = 0, maxUs = 0;
    std::vector<std::pair<std::string, uint64_t>> statuses;
};

std::map<std::string, FnSummary> Summarise(const std::vector<TraceCall> &calls) {
    std::map<std::string, FnSummary> out;
    for (const TraceCall &c : calls) {
        FnSummary &s = out[c.function];
        ++s.calls;
        if (c.status != "DD_OK") ++s.errors;
        s.totalUs += c.durationUs;
        s.maxUs = std::max(s.maxUs, c.durationUs);
        auto it = std::find_if(s.statuses.begin(), s.statuses.end(),
                               [&](const auto &e) { return e.first == c.status; });
        if (it == s.statuses.end())
            s.statuses.emplace_back(c.status, 1);
        else
            ++it->second;
    }
    return out;
}

std::string Json(const std::string &s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void PrintText(const std::vector<TraceCall> &calls, const std::map<std::string, FnSummary> &summary) {
    const uint64_t first = calls.empty() ? 0 : calls.front().timeUs;
    std::printf("%12s %7s %7s  call\n", "+us", "pid", "tid");
    for (const TraceCall &c : calls)
        std::printf("%12" PRIu64 " %7u %7u  %s(%s) = %s  %.1fus\n", c.timeUs - first, c.pid, c.tid,
                    c.function.c_str(), c.arguments.c_str(), c.status.c_str(), c.durationUs);
    std::printf("\n%-17s %8s %7s %12s %10s %10s  statuses\n", "function", "calls", "errors", "total_us",
                "mean_us", "max_us");
    for (const auto &[name, s] : summary) {
        std::printf("%-17s %8" PRIu64 " %7" PRIu64 " %12.1f %10.1f %10.1f  ", name.c_str(), s.calls,
                    s.errors, s.totalUs, s.totalUs / static_cast<double>(s.calls), s.maxUs);
        for (size_t i = 0; i < s.statuses.size(); ++i)
            std::printf("%s%s x%" PRIu64, i ? ", " : "", s.statuses[i].first.c_str(), s.statuses[i].second);
        std::printf("\n");
    }
}

void PrintJson(const std::vector<TraceCall> &calls, const std::map<std::string, FnSummary> &summary) {
    const uint64_t first = calls.empty() ? 0 : calls.front().timeUs;
    // Times are µs after the first call; it began at first_unix_us when the
    // traces' headers gave their processes' start times.
    std::printf("{\n  \"first_unix_us\": %" PRIu64 ",\n  \"calls\": [", first);
    for (size_t i = 0; i < calls.size(); ++i) {
        const TraceCall &c = calls[i];
        std::printf("%s\n    {\"time_us\": %" PRIu64 ", \"pid\": %u, \"tid\": %u, \"function\": %s, "
                    "\"arguments\": %s, \"status\": %s, \"duration_us\": %.1f}",
                    i ? "," : "", c.timeUs - first, c.pid, c.tid, Json(c.function).c_str(),
                    Json(c.arguments).c_str(), Json(c.status).c_str(), c.durationUs);
    }
    std::printf("\n  ],\n  \"summary\": [");
    bool firstFn = true;
    for (const auto &[name, s] : summary) {
        std::printf("%s\n    {\"function\": %s, \"calls\": %" PRIu64 ", \"errors\": %" PRIu64
                    ", \"total_us\": %.1f, \"mean_us\": %.1f, \"max_us\": %.1f, \"statuses\": {",
                    firstFn ? "" : ",", Json(name).c_str(), s.calls, s.errors, s.totalUs,
                    s.totalUs / static_cast<double>(s.calls), s.maxUs);
        for (size_t i = 0; i < s.statuses.size(); ++i)
            std::printf("%s%s: %" PRIu64, i ? ", " : "", Json(s.statuses[i].first).c_str(), s.statuses[i].second);
        std::printf("}}");
        firstFn = false;
    }
    std::printf("\n  ]\n}\n");
}

} // namespace

int CmdTrace(const Args &args) {
    Options o;
    if (!ParseOptions(args, {}, {"json"}, o) || o.positional.empty()) return Usage("trace");
    std::vector<TraceCall> calls;
    bool readAll = true;
    for (const std::string &path : o.positional) readAll = ReadTrace(path, calls) && readAll;
    std::stable_sort(calls.begin(), calls.end(), [](const TraceCall &a, const TraceCall &b) {
        return a.timeUs != b.timeUs ? a.timeUs < b.timeUs : a.order < b.order;
    });
    const auto summary = Summarise(calls);
    if (o.Has("json"))
        PrintJson(calls, summary);
    else
        PrintText(calls, summary);
    return readAll ? kExitOk : kExitHost;
}

} // namespace ddtool
