// Reads the spy's trace lines back (trace_reader.h). Parsing is strict, by
// hand rather than sscanf/strtod, which take signs, spaces, "nan" and "inf".
#include "trace_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "vantrell_status.h"

namespace ddtool {
namespace {

constexpr size_t kKeptUnreadable = 5;

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number at `at` (at most 19 digits), moving `at` past it.
bool Number(const std::string &s, size_t &at, uint64_t &value) {
    const size_t start = at;
    value = 0;
    while (at < s.size() && Digit(s[at]) && at - start < 19) value = value * 10 + static_cast<uint64_t>(s[at++] - '0');
    return at > start && (at == s.size() || !Digit(s[at]));
}

bool Expect(const std::string &s, size_t &at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

uint64_t AddSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The library's codes by name, for traces written before statuses carried
// their numbers.
const std::map<std::string, uint32_t> &LibraryCodes() {
    static const auto *codes = [] {
        auto *m = new std::map<std::string, uint32_t>;
        for (uint32_t c = 0; c <= 0xFFFF; ++c)
            if (vantrell_status_known(c)) (*m)[vantrell_status_name(c)] = c;
        return m;
    }();
    return *codes;
}

// "DD_OK (0x0000)", "0x200C", or an older spy's "DD_OK" or
// "(the plug-in's own code)".
bool ParseStatus(const std::string &text, TraceCall &c) {
    auto hex = [](const std::string &s, uint32_t &v) {
        if (s.size() < 3 || s.size() > 10 || s[0] != '0' || s[1] != 'x') return false;
        v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            if (!HexDigit(s[i])) return false;
            v = v * 16 + static_cast<uint32_t>(Digit(s[i]) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10);
        }
        return true;
    };
    uint32_t v = 0;
    if (hex(text, v)) {
        c.hasCode = true;
        c.code = v;
        c.status = vantrell_status_known(v) ? vantrell_status_name(v) : text;
        return true;
    }
    if (text == VANTRELL_STATUS_PLUGIN_NAME) {
        c.status = text;
        return true;
    }
    const size_t open = text.find(" (");
    const std::string name = text.substr(0, open);
    const auto known = LibraryCodes().find(name);
    if (known == LibraryCodes().end()) return false;
    c.status = name;
    c.hasCode = true;
    c.code = known->second;
    if (open == std::string::npos) return true;
    // With its number, which must be the name's.
    if (text.back() != ')' || !hex(text.substr(open + 2, text.size() - open - 3), v)) return false;
    return v == known->second;
}

// "<µs> <pid> <tid> <function>(<arguments>) = <status> <duration>us"
bool ParseCall(const std::string &line, TraceCall &c, std::string &why) {
    size_t at = 0;
    uint64_t t = 0, pid = 0, tid = 0;
    if (!Number(line, at, t) || !Expect(line, at, ' ') || !Number(line, at, pid) || !Expect(line, at, ' ') ||
        !Number(line, at, tid) || !Expect(line, at, ' ') || pid > UINT32_MAX || tid > UINT32_MAX) {
        why = "not a trace line";
        return false;
    }
    const size_t nameStart = at;
    while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    const size_t eq = line.rfind(") = ");
    if (at == nameStart || at >= line.size() || line[at] != '(' || eq == std::string::npos || eq < at) {
        why = "not a trace line";
        return false;
    }
    c.function = line.substr(nameStart, at - nameStart);
    c.arguments = line.substr(at + 1, eq - at - 1);
    const std::string tail = line.substr(eq + 4);
    const size_t space = tail.rfind(' ');
    if (space == std::string::npos || !ParseStatus(tail.substr(0, space), c)) {
        why = "no status that can be read";
        return false;
    }
    // "<digits>[.<digits>]us"
    const std::string d = tail.substr(space + 1);
    size_t k = 0;
    uint64_t whole = 0, fraction = 0;
    bool ok = Number(d, k, whole);
    double scale = 1;
    if (ok && k < d.size() && d[k] == '.') {
        const size_t f = ++k;
        ok = Number(d, k, fraction);
        for (size_t i = f; i < k; ++i) scale *= 10;
    }
    if (!ok || d.substr(k) != "us") {
        why = "no duration that can be read";
        return false;
    }
    c.timeUs = t;
    c.pid = static_cast<uint32_t>(pid);
    c.tid = static_cast<uint32_t>(tid);
    c.durationUs = static_cast<double>(whole) + static_cast<double>(fraction) / scale;
    return true;
}

bool ParseHeader(const std::string &line, uint32_t &pid, uint64_t &startUs, std::string &program) {
    static const char kStart[] = "# vantrell-trace ";
    if (line.rfind(kStart, 0) != 0) return false;
    size_t at = sizeof kStart - 1;
    uint64_t version = 0, p = 0;
    if (!Number(line, at, version) || line.compare(at, 5, " pid=") != 0) return false;
    at += 5;
    if (!Number(line, at, p) || p > UINT32_MAX || line.compare(at, 15, " start_unix_us=") != 0) return false;
    at += 15;
    if (!Number(line, at, startUs)) return false;
    pid = static_cast<uint32_t>(p);
    static const char kProgram[] = " program=";
    program = line.compare(at, sizeof kProgram - 1, kProgram) == 0 ? line.substr(at + sizeof kProgram - 1) : "";
    return true;
}

// One file's lines, as they come in pieces.
class FileReader {
public:
    FileReader(TraceSet &set, const std::string &name) : set_(set) {
        set_.files.push_back({});
        stats().path = name;
    }

    // Zero bytes are where a spy's mapped file had nothing copied yet: the
    // tail of a killed process's trace, or the rest of a segment another
    // process's lines follow. They are skipped; a line they cut is torn (its
    // process was killed while it was copied) and dropped, not counted.
    void Feed(const char *data, size_t size) {
        for (size_t i = 0; i < size;) {
            if (data[i] == '\0') {
                if (!line_.empty() || overLong_) Torn();
                afterZeros_ = true;
                ++i;
                continue;
            }
            const void *nl = std::memchr(data + i, '\n', size - i);
            size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) : size;
            if (const void *zero = std::memchr(data + i, '\0', end - i)) {
                end = static_cast<size_t>(static_cast<const char *>(zero) - data);
                nl = nullptr;
            }
            Take(data + i, end - i);
            if (!nl) {
                i = end;
                continue;
            }
            EndLine();
            i = end + 1;
        }
    }
    // The last line, if it had no newline.
    void Finish() {
        if (!line_.empty() || overLong_) EndLine();
        for (TraceCall &c : mine_) {
            c.order = set_.calls.size();
            set_.calls.push_back(std::move(c));
        }
        mine_.clear();
    }
    TraceFileStats &stats() { return set_.files.back(); }

private:
    void Take(const char *p, size_t n) {
        if (overLong_) return;
        if (line_.size() + n > kMaxTraceLine) {
            overLong_ = true;
            line_.clear();
            line_.shrink_to_fit();
            return;
        }
        line_.append(p, n);
    }

    void Unreadable(const std::string &why) {
        TraceFileStats &s = stats();
        ++s.unreadable;
        if (s.firstUnreadable.size() < kKeptUnreadable) s.firstUnreadable.push_back({s.lines, why});
    }

    void Torn() {
        line_.clear();
        overLong_ = false;
    }

    void EndLine() {
        TraceFileStats &s = stats();
        const bool afterZeros = afterZeros_;
        afterZeros_ = false;
        if (afterZeros && !overLong_) {
            // The end of a line whose start is still zeros: torn, unless it reads whole.
            TraceCall c;
            std::string why;
            std::string whole = line_;
            if (!whole.empty() && whole.back() == '\r') whole.pop_back();
            if (!whole.empty() && whole[0] != '#' && !ParseCall(whole, c, why)) {
                Torn();
                return;
            }
        }
        ++s.lines;
        if (overLong_) {
            Unreadable("longer than " + std::to_string(kMaxTraceLine) + " bytes");
        } else {
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            Line(s);
        }
        overLong_ = false;
        line_.clear();
    }

    void Line(TraceFileStats &s) {
        uint32_t pid;
        uint64_t start;
        if (line_.empty()) {
            ++s.comments; // blank lines count with comments: nothing in them
            return;
        }
        std::string program;
        if (ParseHeader(line_, pid, start, program)) {
            starts_[pid] = start;
            if (!program.empty()) set_.programs[pid] = program;
            ++s.comments;
            return;
        }
        if (line_[0] == '#') {
            ++s.comments;
            return;
        }
        TraceCall c;
        std::string why;
        if (!ParseCall(line_, c, why)) {
            Unreadable(why);
            return;
        }
        const auto it = starts_.find(c.pid);
        if (it != starts_.end()) c.timeUs = AddSaturated(c.timeUs, it->second);
        ++s.calls;
        mine_.push_back(std::move(c));
    }

    TraceSet &set_;
    std::string line_;
    bool overLong_ = false;
    bool afterZeros_ = false; // the line began right after zero bytes
    std::map<uint32_t, uint64_t> starts_; // pid -> start, from this file's headers
    std::vector<TraceCall> mine_;
};

} // namespace

bool ReadTraceFile(TraceSet &set, const std::string &path) {
    FileReader reader(set, path);
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        reader.stats().error = std::string("cannot be opened: ") + std::strerror(errno);
        reader.Finish();
        return false;
    }
    static char buf[64 * 1024];
    uint64_t total = 0;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        reader.Feed(buf, n);
        total += n;
        if (n < sizeof buf) break;
    }
    const bool failed = std::ferror(f.get()) != 0;
    const int err = errno;
    reader.Finish();
    if (failed) {
        set.files.back().error = "a read failed after " + std::to_string(total) + " bytes: " + std::strerror(err);
        return false;
    }
    return true;
}

void ReadTraceBytes(TraceSet &set, const std::string &name, const char *data, size_t size) {
    FileReader reader(set, name);
    reader.Feed(data, size);
    reader.Finish();
}

void MergeTimeline(TraceSet &set) {
    std::stable_sort(set.calls.begin(), set.calls.end(), [](const TraceCall &a, const TraceCall &b) {
        return a.timeUs != b.timeUs ? a.timeUs < b.timeUs : a.order < b.order;
    });
}

std::vector<FnSummary> Summarise(const TraceSet &set) {
    std::map<std::string, FnSummary> by;
    for (const TraceCall &c : set.calls) {
        FnSummary &s = by[c.function];
        s.function = c.function;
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
    std::vector<FnSummary> out;
    for (auto &entry : by) out.push_back(std::move(entry.second));
    return out;
}

double RoundedUs(double us) { return std::round(us * 10) / 10; }

std::string TraceJsonText(const TraceSet &set) {
    using Json = nlohmann::ordered_json;
    const uint64_t first = set.calls.empty() ? 0 : set.calls.front().timeUs;
    auto rounded = RoundedUs; // as the text shows them
    Json doc = {{"schema", 1}, {"command", "trace"}, {"first_unix_us", first}};
    Json files = Json::array();
    uint64_t unreadable = 0;
    for (const TraceFileStats &f : set.files) {
        Json bad = Json::array();
        for (const UnreadableLine &u : f.firstUnreadable) bad.push_back({{"line", u.line}, {"reason", u.reason}});
        files.push_back({{"path", f.path},
                         {"lines", f.lines},
                         {"calls", f.calls},
                         {"comments", f.comments},
                         {"unreadable", f.unreadable},
                         {"first_unreadable", bad},
                         {"error", f.error.empty() ? Json() : Json(f.error)}});
        unreadable += f.unreadable;
    }
    doc["files"] = files;
    doc["unreadable_lines"] = unreadable;
    Json calls = Json::array();
    for (const TraceCall &c : set.calls)
        calls.push_back({{"time_us", c.timeUs - first},
                         {"pid", c.pid},
                         {"tid", c.tid},
                         {"function", c.function},
                         {"arguments", c.arguments},
                         {"status", c.status},
                         {"code", c.hasCode ? Json(c.code) : Json()},
                         {"duration_us", rounded(c.durationUs)}});
    doc["calls"] = calls;
    Json summary = Json::array();
    for (const FnSummary &s : Summarise(set)) {
        Json statuses = Json::object();
        for (const auto &[label, n] : s.statuses) statuses[label] = n;
        summary.push_back({{"function", s.function},
                           {"calls", s.calls},
                           {"errors", s.errors},
                           {"total_us", rounded(s.totalUs)},
                           {"mean_us", rounded(s.totalUs / static_cast<double>(s.calls))},
                           {"max_us", rounded(s.maxUs)},
                           {"statuses", statuses}});
    }
    doc["summary"] = summary;
    // Bytes that are not UTF-8 (arguments, paths) become U+FFFD.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace ddtool
