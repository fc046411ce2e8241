// The trace: one line per call and a summary per function, written to
// $VANTRELL_TRACE (with %p replaced by the process id) or standard error.
//
// Lines are formatted by the calling thread with no lock held and appended
// to that thread's own buffer, which is written out when it fills, at the
// thread's next call once its oldest line has waited long enough, at a
// summary and at exit. Every line carries its start time, so readers order
// the threads' lines by it (ddtool trace does). Nothing here ever reaches
// the caller: a trace that cannot be written is dropped.
#pragma once

#include <cstdint>

#include "functions.h"
#include "vantrell_types.h"

namespace spy {

// Nanoseconds since the spy was loaded.
uint64_t NowNs();

struct Call {
    Fn fn;
    int argc;
    const uintptr_t *args;
    DDStatus status;
    uint64_t startNs, endNs;
};

// Records a finished call. Never throws, never blocks on the trace's reader.
void Record(const Call &call) noexcept;

// Writes the summary so far and flushes; the spy's exit hook.
void WriteSummary() noexcept;

} // namespace spy
