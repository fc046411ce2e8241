// The trace: one line per call and a summary per function, written to
// $VANTRELL_TRACE (with %p replaced by the process id) or standard error.
//
// Lines are formatted by the calling thread with no lock held and appended
// to a buffer under a short lock, which is written out when it fills, when
// it has waited long enough, at a summary and at exit. Nothing here ever
// reaches the caller: a trace that cannot be written is dropped.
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
