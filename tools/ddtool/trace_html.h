// ddtool trace --html: the merged trace as one page that needs nothing but
// itself (inline SVG and CSS; a small script only for hover and zoom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace_reader.h"

namespace ddtool {

// Above this many calls in the chosen range a page gets slow to open; the
// rest are left out, and the page says which (README gives the figure).
constexpr size_t kMaxDrawnCalls = 20000;

struct TimeRange {
    bool hasFrom = false, hasTo = false;
    uint64_t fromUs = 0, toUs = 0; // µs after the first call, as the text shows them
};

// The page for a merged set (MergeTimeline first).
std::string TraceHtmlText(const TraceSet &set, const TimeRange &range, size_t maxDrawn = kMaxDrawnCalls);

// `text` with & < > " ' as entities and control bytes as '?', for both
// element text and attribute values.
std::string HtmlEscape(const std::string &text);

} // namespace ddtool
