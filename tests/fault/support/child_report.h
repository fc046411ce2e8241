// The one block through which a stress program's parent and its helper
// children (VTT_HELPER, started with vtt::Child) report to each other. It
// stands first in the program's ledger, a file mapped by every process of
// the run: a start gate (children arrive, then all start together), a stop
// flag, the count of failures with the first one's text, and a progress
// count the parent watches to tell a slow run from a stuck one.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "card_check.h"
#include "support/clock.h"
#include "support/shared_memory.h"

namespace vtf {

struct ChildReport {
    uint32_t ready;     // atomic: processes at the start gate
    uint32_t go;        // atomic: the parent opened the gate
    uint32_t stop;      // atomic: the parent ends the run
    uint32_t failures;  // atomic: failures reported by any process
    uint64_t progress;  // atomic: work done, added as it goes
    uint32_t firstTaken; // atomic: the first failure's text is being or was written
    char first[244];    // the first failure's text, for the parent's summary
};

// A child's side. Arrive, then wait (bounded) for the parent's go.
inline void Arrive(ChildReport &r) { Word32(r.ready).fetch_add(1); }
inline bool WaitGo(ChildReport &r, uint32_t timeoutMs) {
    const uint64_t end = support::NowMs() + timeoutMs;
    while (Word32(r.go).load() == 0)
        if (support::NowMs() > end) return false;
        else support::SleepUs(200);
    return true;
}
inline bool Stopped(ChildReport &r) { return Word32(r.stop).load(std::memory_order_relaxed) != 0; }
inline void AddProgress(ChildReport &r, uint64_t n) { Word64(r.progress).fetch_add(n, std::memory_order_relaxed); }

// Any process: prints the failure to stderr and counts it; the first one's
// text is kept for the parent.
inline void ReportFailure(ChildReport &r, const char *fmt, ...) {
    char text[sizeof r.first];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    if (Word32(r.firstTaken).exchange(1) == 0) std::memcpy(r.first, text, sizeof text);
    Word32(r.failures).fetch_add(1);
}

// The parent's side: waits (bounded) for `n` processes at the gate, opens
// it, ends the run, and reads what was reported.
inline bool WaitReady(ChildReport &r, uint32_t n, uint32_t timeoutMs) {
    const uint64_t end = support::NowMs() + timeoutMs;
    while (Word32(r.ready).load() < n)
        if (support::NowMs() > end) return false;
        else support::SleepMs(1);
    return true;
}
inline void OpenGate(ChildReport &r) { Word32(r.go).store(1); }
inline void Stop(ChildReport &r) { Word32(r.stop).store(1); }
inline uint32_t Failures(ChildReport &r) { return Word32(r.failures).load(); }
inline uint64_t Progress(ChildReport &r) { return Word64(r.progress).load(); }
inline std::string FirstFailure(ChildReport &r) {
    return Failures(r) ? std::string(r.first, strnlen(r.first, sizeof r.first)) : std::string();
}

// The ledger of a run: a struct whose first member is `ChildReport report`,
// in the file `path`. The parent creates it (zero-filled), the children
// open it; null on failure.
template <typename Ledger> Ledger *CreateLedger(const std::string &path) {
    return static_cast<Ledger *>(support::MapSharedFile(path, sizeof(Ledger), true));
}
template <typename Ledger> Ledger *OpenLedger(const std::string &path) {
    return static_cast<Ledger *>(support::MapSharedFile(path, sizeof(Ledger), false));
}

} // namespace vtf
