// The timeline page (trace_html.h). Everything taken from a trace file goes
// through HtmlEscape; the summary is Summarise's, as the text and --json
// print it.
#include "trace_html.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vantrell_status.h"

namespace ddtool {
namespace {

// Turns a set of traced calls into one self-contained HTML page with an SVG timeline and a summary
// table. TraceHtmlText first picks the calls to draw, then has FindLocks pair lock and unlock
// calls over the whole trace, gives each drive and thread a row, and writes the shapes from back
// to front. Calls are known by their index in set.calls throughout, which ties bars, lock spans
// and refusal marks together. The code relies on set.calls being in time order. These constants
// are in SVG units and fix the layout that all the drawing steps share.
constexpr double kLabelWidth = 260, kPlotWidth = 1100, kLaneHeight = 22, kAxisHeight = 28;

// Cuts its result at 511 characters, so text of unbounded length, such as paths and arguments from
// the trace, is appended by the callers outside it.
std::string Format(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// "ok": DD_OK; "lib": one of the library's codes; "plugin": a plug-in's own.
const char *Outcome(const TraceCall &c) {
    // The result is also used as a CSS class of the call's bar, so the three words must match
    // kStyle. A failed call without a code counts as a plug-in's own.
    if (c.status == "DD_OK") return "ok";
    return c.hasCode && vantrell_status_known(c.code) ? "lib" : "plugin";
}

// Refused for another handle's lock: a card operation, or DDLockDrive itself
// (the library's table, or the plug-in's own lock, which it folds into
// DD_ERR_DRIVER_LOCK).
bool Refusal(const TraceCall &c) {
    // Without a numeric code there is nothing to compare, so such a call is not taken for a
    // refusal.
    if (!c.hasCode) return false;
    if (c.code == DD_ERR_LOCKED_BY_OTHER) return true;
    return c.function == "DDLockDrive" &&
           (c.code == DD_ERR_ALREADY_LOCKED || c.code == DD_ERR_DRIVER_LOCK || c.code == DD_ERR_BUSY);
}

// The number after `key` in the spy's arguments ("h=5", "drive=1",
// "drive=0x10001(drive 1)", "cell=0x7ffc->5"); false when it is not there.
bool ArgNumber(const std::string &args, const std::string &key, uint64_t &value) {
    // Looks for the key at the start of an argument, not inside another word. In "path=x, h=5" the
    // "h=" at 3 follows a 't' and is passed over; the one at 8 follows a space and is taken.
    size_t at = 0;
    for (;;) {
        at = args.find(key, at);
        if (at == std::string::npos) return false;
        if (at == 0 || args[at - 1] == ' ' || args[at - 1] == '(') break;
        at += key.size();
    }
    at += key.size();
    // Reads at most 19 digits, which cannot overflow 64 bits. With no digit at `from` it fails and
    // leaves value at 0.
    auto digits = [&](size_t from) {
        value = 0;
        size_t k = from;
        while (k < args.size() && args[k] >= '0' && args[k] <= '9' && k - from < 19) value = value * 10 + (args[k++] - '0');
        return k > from;
    };
    // Tested before the "0x" case because a cell also starts with a hexadecimal address.
    // "cell=0x7ffc->5" gives 5, the number after the arrow; an arrow beyond the next comma belongs
    // to another argument and is refused.
    if (key == "cell=") {
        const size_t arrow = args.find("->", at);
        const size_t comma = args.find(',', at);
        return arrow != std::string::npos && (comma == std::string::npos || arrow < comma) && digits(arrow + 2);
    }
    // The hexadecimal value is not the drive number; the one in brackets is. In
    // "drive=0x10001(drive 1)" the seven characters of "(drive " are skipped and 1 is read.
    // Without that bracket before the next comma the call fails.
    if (args.compare(at, 2, "0x") == 0) {
        const size_t inner = args.find("(drive ", at);
        const size_t comma = args.find(',', at);
        return inner != std::string::npos && (comma == std::string::npos || inner < comma) && digits(inner + 7);
    }
    return digits(at);
}

struct LockSpan {
    uint32_t drive = 0, pid = 0, handle = 0;
    size_t fromCall = 0, toCall = 0; // indices into set.calls; toCall == SIZE_MAX: held to the end
    uint64_t fromUs = 0, toUs = 0;   // on the merged clock
};

struct Refused {
    size_t call;
    uint32_t drive; // 0 when the handle's drive is not in the trace
};

// Lock-held spans from each DDLockDrive that succeeded to the DDUnlockDrive
// (or DDFini) of the same handle in the same process; drives by the
// process's DDInit calls.
void FindLocks(const TraceSet &set, std::vector<LockSpan> &spans, std::vector<Refused> &refused) {
    // The process is part of the key because two processes can have the same handle number.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> driveOf; // (pid, handle) -> drive
    std::map<std::pair<uint32_t, uint32_t>, size_t> open;      // (pid, handle) -> index in spans
    uint64_t lastEnd = 0;
    for (size_t i = 0; i < set.calls.size(); ++i) {
        const TraceCall &c = set.calls[i];
        // The cast drops the fraction of a microsecond.
        const uint64_t end = c.timeUs + static_cast<uint64_t>(c.durationUs);
        lastEnd = std::max(lastEnd, end);
        uint64_t h = 0, d = 0;
        const bool hasHandle = ArgNumber(c.arguments, "h=", h);
        // Built from the "h=" argument before the DDInit branch reuses h for the number in the
        // cell.
        const auto key = std::make_pair(c.pid, static_cast<uint32_t>(h));
        if (c.function == "DDInit" && c.status == "DD_OK" && ArgNumber(c.arguments, "cell=", h) &&
            ArgNumber(c.arguments, "drive=", d)) {
            // The handle of a successful DDInit is the number after the arrow in its cell. A later
            // DDInit with the same number replaces the drive.
            driveOf[{c.pid, static_cast<uint32_t>(h)}] = static_cast<uint32_t>(d);
            continue;
        }
        if (!hasHandle) continue;
        const auto known = driveOf.find(key);
        // Drive 0 stands for a handle whose DDInit was not seen.
        const uint32_t drive = known == driveOf.end() ? 0 : known->second;
        if (Refusal(c)) refused.push_back({i, drive});
        // A second successful lock on a handle that already holds one opens no new span, so the
        // first start is kept.
        if (c.function == "DDLockDrive" && c.status == "DD_OK" && !open.count(key)) {
            open[key] = spans.size();
            // The span starts at the end of the lock call, when success was reported, and SIZE_MAX
            // marks it as still held until an unlock is met.
            spans.push_back({drive, c.pid, key.second, i, SIZE_MAX, end, 0});
        } else if ((c.function == "DDUnlockDrive" && c.status == "DD_OK") || c.function == "DDFini") {
            // An unlock without an open span is ignored, as happens when the lock was taken before
            // the trace began.
            const auto it = open.find(key);
            if (it != open.end()) {
                spans[it->second].toCall = i;
                spans[it->second].toUs = end;
                open.erase(it);
            }
            // Forgotten so that a later use of the same number does not take the old drive.
            if (c.function == "DDFini" && c.status == "DD_OK") driveOf.erase(key);
        }
    }
    // Locks never released run to the latest end of any call; their toCall stays SIZE_MAX, which
    // the page shows as never unlocked.
    for (const auto &entry : open) spans[entry.second].toUs = lastEnd;
}

// Three significant digits in the largest fitting unit: 1500 gives "+1.5 ms" and 1234567 gives
// "+1.23 s".
std::string TimeLabel(double us) {
    if (us >= 1e6) return Format("+%.3g s", us / 1e6);
    if (us >= 1e3) return Format("+%.3g ms", us / 1e3);
    return Format("+%.3g us", us);
}

// A round step that gives about ten ticks over `span` µs.
double TickStep(double span) {
    // The factors 2, 2.5 and 2 walk through 1, 2, 5, 10, 20, 50 and so on. For a span of 1100 a
    // step of 100 still gives 11, so it goes on to 200, where 5.5 ends both loops. Spans up to 10
    // keep a step of 1.
    double step = 1;
    while (span / step > 10) {
        for (double m : {2.0, 2.5, 2.0}) {
            step *= m;
            if (span / step <= 10) break;
        }
    }
    return step;
}

// The outcome colours are set twice because SVG shapes take fill while the legend's swatches take
// background. The holder text ignores the pointer, so that hovering over it still reaches the lock
// bar and its title below.
const char kStyle[] = R"(
body{font:13px/1.4 sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:18px;margin:0 0 4px}
.note{background:#fff4d6;border:1px solid #e0c060;padding:6px 10px;margin:8px 0}
.legend span{display:inline-block;margin-right:14px}
.sw{display:inline-block;width:12px;height:12px;vertical-align:-2px;margin-right:4px}
#plot{overflow-x:auto;border:1px solid #ccc}
svg text{font:11px sans-serif;fill:#222}
.lane{fill:#f7f7f7}.lane.odd{fill:#ececec}
.bar.ok,.sw.ok{fill:#2e8b57;background:#2e8b57}
.bar.lib,.sw.lib{fill:#c62828;background:#c62828}
.bar.plugin,.sw.plugin{fill:#ef8f00;background:#ef8f00}
.bar.refused{stroke:#000;stroke-width:1}
.lock{fill:#1e63c8;fill-opacity:.12;stroke:#1e63c8;stroke-opacity:.6}
.lockrow{fill:#1e63c8}
svg text.holder{fill:#fff;pointer-events:none}
.refusal{fill:#000}
.tick{stroke:#bbb}
table{border-collapse:collapse;margin-top:12px}
td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}
td:first-child,th:first-child,td:last-child{text-align:left}
#hover{position:fixed;display:none;background:#fffff0;border:1px solid #999;padding:4px 6px;max-width:640px;word-break:break-all;pointer-events:none}
)";

// Hover shows a bar's or span's title in a box; the buttons zoom the time
// axis. Without the script the titles are the browser's own tooltips.
const char kScript[] = R"(
(function(){
var svg=document.getElementById('timeline'),box=document.getElementById('hover');
var w0=svg.getAttribute('width')*1,zoom=1;
function setZoom(z){zoom=Math.max(1,Math.min(64,z));svg.setAttribute('width',w0*zoom);
 document.getElementById('zoomlevel').textContent=zoom+'x';}
document.getElementById('zoomin').onclick=function(){setZoom(zoom*2);};
document.getElementById('zoomout').onclick=function(){setZoom(zoom/2);};
document.getElementById('zoomtools').style.display='';
svg.addEventListener('mousemove',function(e){var t=e.target.querySelector?e.target.querySelector('title'):null;
 if(!t){box.style.display='none';return;}box.textContent=t.textContent;box.style.display='block';
 box.style.left=(e.clientX+12)+'px';box.style.top=(e.clientY+12)+'px';});
svg.addEventListener('mouseleave',function(){box.style.display='none';});
})();
)";

} // namespace

// Both kinds of quote are replaced, so the result fits in attributes as well as in text. Control
// characters, tabs and newlines among them, become '?'.
std::string HtmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there
        // and turn into '?', which would break UTF-8 names.
        default: out.push_back(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch);
        }
    }
    return out;
}

// The range counts in microseconds after the first call, while the calls carry times on the merged
// clock, so `first` is added on the way in and taken off again for labels. An empty set still
// gives a whole page.
std::string TraceHtmlText(const TraceSet &set, const TimeRange &range, size_t maxDrawn) {
    const uint64_t first = set.calls.empty() ? 0 : set.calls.front().timeUs;
    uint64_t lastEnd = first;
    // The extra 1 makes up for the fraction lost in the cast, so the trace does not end before its
    // last call does.
    for (const TraceCall &c : set.calls) lastEnd = std::max(lastEnd, c.timeUs + static_cast<uint64_t>(c.durationUs) + 1);
    // Stops at the largest value instead of wrapping, so a huge --from or --to stays beyond the
    // trace.
    auto after = [&](uint64_t us) { return us > UINT64_MAX - first ? UINT64_MAX : first + us; };
    const uint64_t from = after(range.hasFrom ? range.fromUs : 0);
    const uint64_t to = range.hasTo ? after(range.toUs) : lastEnd;

    // The calls drawn: those that overlap the range, at most maxDrawn.
    std::vector<size_t> drawn;
    size_t outside = 0, overBound = 0;
    uint64_t overFrom = 0;
    for (size_t i = 0; i < set.calls.size(); ++i) {
        const TraceCall &c = set.calls[i];
        const uint64_t end = c.timeUs + static_cast<uint64_t>(c.durationUs);
        // Both limits are inclusive: a call from 90 to 100 is still drawn when the range starts at
        // 100.
        if (end < from || c.timeUs > to) {
            ++outside;
        } else if (drawn.size() >= maxDrawn) {
            // Only the first call over the bound sets overFrom; in time order that is the earliest
            // one left out.
            if (overBound++ == 0) overFrom = c.timeUs;
        } else {
            drawn.push_back(i);
        }
    }
    // With calls left out for the bound, the axis ends where drawing stopped.
    const uint64_t axisEnd = std::max(overBound ? overFrom : to, from == UINT64_MAX ? from : from + 1);
    // At least 1, since X and the ticks divide by it; the axis has no length when `from` is
    // already the largest value.
    const double span = std::max(1.0, static_cast<double>(axisEnd - from));
    // Times outside the axis are pinned to its ends. With an axis from 1000 to 2000, 1500 lands at
    // 260 + 0.5 * 1100 = 810, and 500 lands at 260.
    auto X = [&](uint64_t t) {
        const double clipped = static_cast<double>(std::min(std::max(t, from), axisEnd) - from);
        return kLabelWidth + clipped / span * kPlotWidth;
    };

    // Lanes: one per (pid, tid) of the whole trace, so that a range keeps them.
    std::map<std::pair<uint32_t, uint32_t>, size_t> lanes;
    // The 0 is a placeholder; numbers are given further down, once the map holds each thread in
    // order of pid and tid.
    for (const TraceCall &c : set.calls) lanes.emplace(std::make_pair(c.pid, c.tid), 0);
    std::vector<LockSpan> spans;
    std::vector<Refused> refused;
    // Given the whole set and not the drawn calls, so a lock taken before the range still shows
    // inside it.
    FindLocks(set, spans, refused);
    std::set<uint32_t> lockedDrives;
    for (const LockSpan &s : spans) lockedDrives.insert(s.drive);
    std::map<uint32_t, size_t> lockRow; // drive -> row above the lanes
    // The size before the insertion is the next free row, so rows count up from 0 in drive order.
    for (uint32_t d : lockedDrives) lockRow.emplace(d, lockRow.size());
    // Drives that only appear in refusals get rows below those with a lock, and drive 0 collects
    // handles of unknown drive.
    for (const Refused &r : refused)
        if (!lockRow.count(r.drive)) lockRow.emplace(r.drive, lockRow.size());
    // Needs lockRow complete, because each lock row pushes the lanes down: two rows put the lanes
    // at 28 + 2 * 22 = 72.
    const double lanesTop = kAxisHeight + kLaneHeight * static_cast<double>(lockRow.size());
    {
        size_t n = 0;
        for (auto &entry : lanes) entry.second = n++;
    }
    const double height = lanesTop + kLaneHeight * static_cast<double>(lanes.size()) + 4;
    const double width = kLabelWidth + kPlotWidth + 10;

    std::string out;
    // An estimate to save reallocations; the string still grows when it is too low.
    out.reserve(4096 + drawn.size() * 260);
    // The policy blocks all outside loading. Inline style and script must stay allowed, because
    // the page carries both in itself.
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "script-src 'unsafe-inline'; img-src data:\">\n<title>ddtool trace</title>\n<style>";
    out += kStyle;
    out += "</style></head><body>\n<h1>Call trace</h1>\n<p>";
    out += Format("%zu calls in %zu processes and threads, from %zu files; %s of calls.", set.calls.size(),
                  lanes.size(), set.files.size(), TimeLabel(static_cast<double>(lastEnd - first)).c_str());
    out += " Files:";
    for (const TraceFileStats &f : set.files) {
        out += " <code>" + HtmlEscape(f.path) + "</code>";
        if (f.unreadable) out += Format(" (%" PRIu64 " unreadable lines)", f.unreadable);
        if (!f.error.empty()) out += " (" + HtmlEscape(f.error) + ")";
    }
    out += "</p>\n";
    if (range.hasFrom || range.hasTo || outside)
        out += Format("<p class=\"note\" id=\"range-note\">Drawn: %s to %s after the first call. Left out: %zu "
                      "calls outside that range (the summary counts every call).</p>\n",
                      TimeLabel(static_cast<double>(from - first)).c_str(),
                      TimeLabel(static_cast<double>(to - first)).c_str(), outside);
    // Names the time of the first call left out, which can be given as the next --from to carry
    // on.
    if (overBound)
        out += Format("<p class=\"note\" id=\"bound-note\">Drawn: the first %zu calls of the range, to %s. Left "
                      "out: %zu calls from %s on; choose a range with --from and --to (us after the first call) "
                      "to see them (the summary counts every call).</p>\n",
                      drawn.size(), TimeLabel(static_cast<double>(overFrom - first)).c_str(), overBound,
                      TimeLabel(static_cast<double>(overFrom - first)).c_str());
    out += "<p class=\"legend\"><span><i class=\"sw ok\"></i>DD_OK</span><span><i class=\"sw lib\"></i>a library "
           "code</span><span><i class=\"sw plugin\"></i>a plug-in's own code</span><span><i class=\"sw\" "
           "style=\"background:#1e63c8\"></i>a drive's lock held (DDLockDrive to DDUnlockDrive)</span><span>"
           "&#9660; a call refused for a lock</span></p>\n"
           "<p id=\"zoomtools\" style=\"display:none\"><button id=\"zoomout\">&minus;</button> "
           "<span id=\"zoomlevel\">1x</span> <button id=\"zoomin\">+</button> zoom</p>\n<div id=\"plot\">";
    // The viewBox stays fixed and the aspect ratio is released, so when the script changes the
    // width alone the time axis stretches and the rows keep their height.
    out += Format("<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\" preserveAspectRatio=\"none\">\n",
                  width, height, width, height);

    // Time axis.
    const double step = TickStep(span);
    // The small tolerance keeps the last tick when rounding puts t just above the span.
    for (double t = 0; t <= span + 1e-9; t += step) {
        const double x = kLabelWidth + t / span * kPlotWidth;
        out += Format("<line class=\"tick\" x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\"/>"
                      "<text class=\"axis\" x=\"%.2f\" y=\"16\">%s</text>\n",
                      x, kAxisHeight - 6, x, height, x + 2,
                      TimeLabel(static_cast<double>(from - first) + t).c_str());
    }
    // Rows: a lock row per drive, then the lanes.
    for (const auto &[drive, row] : lockRow) {
        const double y = kAxisHeight + kLaneHeight * static_cast<double>(row);
        out += Format("<rect class=\"lane\" x=\"0\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>"
                      "<text x=\"4\" y=\"%.0f\">%s</text>\n",
                      y, width, kLaneHeight - 2, y + 14,
                      drive ? Format("drive %u lock", drive).c_str() : "lock (drive not in trace)");
    }
    for (const auto &[key, lane] : lanes) {
        const double y = lanesTop + kLaneHeight * static_cast<double>(lane);
        const auto program = set.programs.find(key.first);
        const std::string name = program == set.programs.end() ? "(unknown)" : program->second;
        out += Format("<rect class=\"lane%s\" x=\"0\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>", lane % 2 ? " odd" : "",
                      y, width, kLaneHeight - 2);
        out += Format("<text class=\"lanelabel\" data-pid=\"%u\" data-tid=\"%u\" x=\"4\" y=\"%.0f\">", key.first,
                      key.second, y + 14);
        // Long paths keep their end, which names the program.
        const std::string shown = name.size() > 28 ? "..." + name.substr(name.size() - 25) : name;
        // A name of 40 characters is shown as three dots and its last 25, 28 in all; the title
        // keeps the full name.
        out += HtmlEscape(shown) + Format(" pid %u tid %u<title>", key.first, key.second) + HtmlEscape(name) +
               Format(" pid %u tid %u</title></text>\n", key.first, key.second);
    }
    // Lock spans: in the drive's row, and as a band across the lanes.
    for (const LockSpan &s : spans) {
        // Spans wholly outside the axis are skipped here, as X would otherwise pin them to an edge
        // and draw a sliver there.
        if (s.toUs < from || s.fromUs > axisEnd) continue;
        // At least one unit wide, so that a very short lock stays visible.
        const double x1 = X(s.fromUs), x2 = std::max(X(s.toUs), x1 + 1);
        const double y = kAxisHeight + kLaneHeight * static_cast<double>(lockRow[s.drive]);
        const auto program = set.programs.find(s.pid);
        // The program name is escaped here, so the finished title is appended below as it is; a
        // second pass would show the entities as text.
        std::string title = Format("drive %u locked by pid %u handle %u ", s.drive, s.pid, s.handle) +
                            HtmlEscape(program == set.programs.end() ? "" : program->second) +
                            Format(": %s to %s", TimeLabel(static_cast<double>(s.fromUs - first)).c_str(),
                                   s.toCall == SIZE_MAX ? "the end of the trace (never unlocked)"
                                                        : TimeLabel(static_cast<double>(s.toUs - first)).c_str());
        // Empty for a lock never released; otherwise it has the form of the bar ids, "c" and the
        // call's index.
        const std::string to = s.toCall == SIZE_MAX ? "" : Format("c%zu", s.toCall);
        out += Format("<rect class=\"lockrow\" data-drive=\"%u\" data-pid=\"%u\" data-from-call=\"c%zu\" "
                      "data-to-call=\"%s\" x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\"><title>",
                      s.drive, s.pid, s.fromCall, to.c_str(), x1, y + 3, x2 - x1, kLaneHeight - 8) +
               title + "</title></rect>\n";
        // Narrower bars have no room for the label.
        if (x2 - x1 > 90)
            out += Format("<text class=\"holder\" x=\"%.2f\" y=\"%.0f\">held by pid %u</text>\n", x1 + 4, y + 14, s.pid);
        // Written before the call bars, since SVG paints in document order and the bars must lie
        // on top of the band.
        out += Format("<rect class=\"lock\" data-drive=\"%u\" x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\">"
                      "<title>",
                      s.drive, x1, lanesTop, x2 - x1, height - lanesTop - 4) +
               title + "</title></rect>\n";
    }
    // A bar per call.
    std::set<size_t> refusedCalls;
    // A set for quick lookup, as each drawn call asks whether it was refused.
    for (const Refused &r : refused) refusedCalls.insert(r.call);
    for (const size_t i : drawn) {
        const TraceCall &c = set.calls[i];
        // Finds an existing entry, because each call of the trace put its thread into lanes above.
        const double y = lanesTop + kLaneHeight * static_cast<double>(lanes[{c.pid, c.tid}]);
        const double x1 = X(c.timeUs), x2 = std::max(X(c.timeUs + static_cast<uint64_t>(c.durationUs)), x1 + 1);
        const bool isRefused = refusedCalls.count(i) != 0;
        // The id is the index in set.calls and not the position among the drawn calls, so it
        // agrees with the call references on lock spans and refusal marks.
        out += Format("<rect id=\"c%zu\" class=\"bar %s%s\" data-status=\"", i, Outcome(c),
                      isRefused ? " refused" : "") +
               HtmlEscape(c.status) +
               Format("\" x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\"><title>", x1, y + 3, x2 - x1,
                      kLaneHeight - 8) +
               HtmlEscape(TimeLabel(static_cast<double>(c.timeUs - first)) + " " + c.function + "(" + c.arguments +
                          ") = " + c.status) +
               Format(" %.1fus</title></rect>\n", RoundedUs(c.durationUs));
    }
    // Refusals: a mark in the drive's lock row where they happened.
    for (const Refused &r : refused) {
        const TraceCall &c = set.calls[r.call];
        // The marks come from the whole trace, so those off the axis are dropped here.
        if (c.timeUs < from || c.timeUs > axisEnd) continue;
        const double x = X(c.timeUs);
        const double y = kAxisHeight + kLaneHeight * static_cast<double>(lockRow[r.drive]);
        // The path starts at the lower tip and goes up to both corners, a triangle whose tip
        // points at the time of the refusal.
        out += Format("<path class=\"refusal\" data-call=\"c%zu\" d=\"M%.2f %.0f l-5 -9 h10 z\"><title>", r.call, x,
                      y + kLaneHeight - 4) +
               HtmlEscape(c.function + " refused " + c.status) + Format(" pid %u</title></path>\n", c.pid);
    }
    out += "</svg></div>\n<div id=\"hover\"></div>\n";

    // The summary: the same figures as the text and --json.
    out += "<h2>Summary per function</h2>\n<table id=\"summary\"><thead><tr><th>function</th><th>calls</th>"
           "<th>errors</th><th>total_us</th><th>mean_us</th><th>max_us</th><th>statuses</th></tr></thead><tbody>\n";
    // Summarise gets the whole set, so neither the range nor the bound changes these figures.
    for (const FnSummary &s : Summarise(set)) {
        out += "<tr><td>" + HtmlEscape(s.function) +
               Format("</td><td>%" PRIu64 "</td><td>%" PRIu64 "</td><td>%.1f</td><td>%.1f</td><td>%.1f</td><td>",
                      s.calls, s.errors, RoundedUs(s.totalUs), RoundedUs(s.totalUs / static_cast<double>(s.calls)),
                      RoundedUs(s.maxUs));
        for (size_t k = 0; k < s.statuses.size(); ++k)
            out += (k ? ", " : "") + HtmlEscape(s.statuses[k].first) + Format(" x%" PRIu64, s.statuses[k].second);
        out += "</td></tr>\n";
    }
    // The script comes last because it looks up the timeline, the hover box and the zoom buttons
    // as soon as it runs.
    out += "</tbody></table>\n<script>";
    out += kScript;
    out += "</script>\n</body></html>\n";
    return out;
}

} // namespace ddtool
