// Fuzz target: arbitrary bytes as a trace file for ddtool trace's reader.
// Whatever they hold, every line is counted once (a call, a comment or an
// unreadable line), the calls in the JSON are the calls counted, and the
// JSON parses. A failed check aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "trace_reader.h"

namespace {

void Check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "trace reader: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    // The input as one file, and cut in two at a point its first byte picks,
    // as two processes' files.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    ddtool::TraceSet one, two;
    ddtool::ReadTraceBytes(one, "one", bytes, size);
    ddtool::ReadTraceBytes(two, "head", bytes, cut);
    ddtool::ReadTraceBytes(two, "tail", bytes + cut, size - cut);
    uint64_t newlines = 0;
    for (size_t i = 0; i < size; ++i) newlines += bytes[i] == '\n';
    const uint64_t lines = newlines + (size > 0 && bytes[size - 1] != '\n');
    const ddtool::TraceFileStats &f = one.files.at(0);
    // Zero bytes are a mapped trace's unwritten space, and a line they cut
    // is dropped as torn: the count holds for text without them.
    if (size == 0 || !std::memchr(data, 0, size)) Check(f.lines == lines, "a line not counted");
    Check(f.calls + f.comments + f.unreadable == f.lines, "a line neither a call, a comment nor unreadable");
    Check(f.calls == one.calls.size(), "a call counted but not kept");
    for (ddtool::TraceSet *set : {&one, &two}) {
        ddtool::MergeTimeline(*set);
        const nlohmann::json doc = nlohmann::json::parse(ddtool::TraceJsonText(*set), nullptr, false);
        Check(!doc.is_discarded(), "--json is not JSON");
        Check(doc["calls"].size() == set->calls.size(), "--json lost a call");
    }
    return 0;
}
