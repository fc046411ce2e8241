// The trace's sink, buffer and per-function statistics.
#include "trace.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "format_call.h"
#include "spy_os.h"

namespace spy {
namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_loaded = Clock::now();
const std::chrono::system_clock::time_point g_loadedWall = std::chrono::system_clock::now();

constexpr size_t kFlushBytes = 16 * 1024;         // write out when this much is waiting
constexpr uint64_t kFlushAgeNs = 200 * 1000000ull; // or when the oldest line is this old
constexpr size_t kMaxDumpBytes = 4096;

struct FnStats {
    uint64_t calls = 0, totalNs = 0, maxNs = 0;
    std::vector<std::pair<DDStatus, uint64_t>> statuses; // in order of first sight
};

// Everything below is guarded by g_lock. The state is never destroyed, so
// that calls made after the exit hook (from other static destructors) are
// still traced, written out at once.
struct State {
    bool opened = false;
    std::FILE *file = nullptr; // null: standard error
    bool failed = false;       // a write failed: the trace is dropped from here on
    bool direct = false;       // after the exit hook: every line written at once
    bool any = false;          // a call was recorded
    uint32_t pid = 0;
    size_t dumpBytes = 0;
    std::string pending;
    uint64_t pendingSinceNs = 0;
    FnStats stats[kFnCount];
};

// g_lock guards the state and is held only for short appends; g_writeLock
// orders the writes to the sink, which happen outside g_lock so that other
// threads can go on appending. Taken in this order, never the other way.
std::mutex g_lock, g_writeLock;
std::atomic<bool> g_opened{false}; // the sink is open and pid and dumpBytes set
State &S() {
    static State *s = new State; // never freed, see above
    return *s;
}

std::FILE *Out(State &s) { return s.file ? s.file : stderr; }

// Writes `text` out. Under g_writeLock only: s.file and s.failed belong to
// the writer once the sink is open.
void Write(State &s, const std::string &text) {
    if (text.empty() || s.failed) return;
    std::FILE *f = Out(s);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) s.failed = true;
}

// Writes out what is pending, in order with every other flush. Takes both
// locks; the caller holds neither.
void Flush(State &s) {
    std::lock_guard<std::mutex> writing(g_writeLock);
    std::string out;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        out.swap(s.pending);
        s.pending.reserve(2 * kFlushBytes); // no growing under the lock
    }
    Write(s, out);
}

std::string TracePath(uint32_t pid) {
    const char *spec = std::getenv("VANTRELL_TRACE");
    if (!spec || !*spec) return {};
    std::string path;
    for (const char *p = spec; *p; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            path += std::to_string(pid);
            ++p;
        } else {
            path.push_back(*p);
        }
    }
    return path;
}

// Opens the sink on the first call and writes the header: the process, its
// start in wall-clock time (for merging several processes' traces) and the
// real library. Under g_lock.
void Open(State &s) {
    if (s.opened) return;
    s.opened = true;
    s.pid = os::ProcessId();
    const char *bytes = std::getenv("VANTRELL_TRACE_BYTES");
    if (bytes && *bytes) {
        const unsigned long n = std::strtoul(bytes, nullptr, 10);
        s.dumpBytes = n > kMaxDumpBytes ? kMaxDumpBytes : n;
    }
    const std::string path = TracePath(s.pid);
    std::string note;
    if (!path.empty()) {
        // Appended to, never truncated: an earlier trace is the user's.
        s.file = std::fopen(path.c_str(), "ab");
        if (!s.file) note = "# cannot open " + path + " for writing: tracing to standard error\n";
    }
    const uint64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                g_loadedWall.time_since_epoch()).count();
    char head[160];
    std::snprintf(head, sizeof head, "# vantrell-trace 1 pid=%u start_unix_us=%" PRIu64 " program=",
                  s.pid, wallUs);
    s.pending += note;
    s.pending += head;
    s.pending += os::ProgramPath();
    s.pending += "\n# real library: ";
    s.pending += os::RealLocation();
    s.pending += "\n";
}

// Around a fork the lock is held, so the child never inherits it taken by
// a thread it does not have; the child starts a trace of its own (its own
// pid, its own file) without the parent's pending lines.
void BeforeFork() {
    g_writeLock.lock();
    g_lock.lock();
}
void AfterForkParent() {
    g_lock.unlock();
    g_writeLock.unlock();
}
void AfterForkChild() {
    State &s = S();
    if (s.file) std::fclose(s.file);
    s.~State();
    new (&s) State;
    g_opened.store(false);
    g_lock.unlock();
    g_writeLock.unlock();
}

void Count(FnStats &st, DDStatus status, uint64_t ns) {
    ++st.calls;
    st.totalNs += ns;
    if (ns > st.maxNs) st.maxNs = ns;
    for (auto &entry : st.statuses)
        if (entry.first == status) {
            ++entry.second;
            return;
        }
    st.statuses.emplace_back(status, 1);
}

void AppendSummary(State &s) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "# summary pid=%u after_us=%" PRIu64 "\n"
                  "#   %-17s %8s %7s %12s %10s %10s  statuses\n",
                  s.pid, NowNs() / 1000, "function", "calls", "errors", "total_us", "mean_us", "max_us");
    s.pending += line;
    for (int i = 0; i < kFnCount; ++i) {
        const FnStats &st = s.stats[i];
        if (st.calls == 0) continue;
        uint64_t errors = 0;
        for (const auto &e : st.statuses)
            if (e.first != DD_OK) errors += e.second;
        std::snprintf(line, sizeof line, "#   %-17s %8" PRIu64 " %7" PRIu64 " %12.1f %10.1f %10.1f  ",
                      Spec(static_cast<Fn>(i)).name, st.calls, errors, st.totalNs / 1000.0,
                      st.totalNs / 1000.0 / static_cast<double>(st.calls), st.maxNs / 1000.0);
        s.pending += line;
        for (size_t k = 0; k < st.statuses.size(); ++k) {
            if (k) s.pending += ", ";
            s.pending += StatusLabel(st.statuses[k].first) + " x" + std::to_string(st.statuses[k].second);
        }
        s.pending += "\n";
    }
}

void Exit() { WriteSummary(); }

} // namespace

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_loaded).count());
}

void Record(const Call &call) noexcept {
    try {
        static const bool hooked = (os::AtExit(Exit), os::AtFork(BeforeFork, AfterForkParent, AfterForkChild), true);
        (void)hooked;
        thread_local const uint32_t tid = os::ThreadId();
        State &s = S();
        if (!g_opened.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(g_lock);
            Open(s);
            g_opened.store(true, std::memory_order_release);
        }
        // Formatted with no lock held, so threads wait on each other only
        // for the append. pid and dumpBytes do not change once open.
        std::string line;
        FormatCall(line, call, s.pid, tid, s.dumpBytes);

        bool flush;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            Open(s); // a fork may have reset the state in between
            Count(s.stats[static_cast<int>(call.fn)], call.status, call.endNs - call.startNs);
            s.any = true;
            if (s.pending.empty()) s.pendingSinceNs = call.endNs;
            s.pending += line;
            // DDEnumSDDrive(NULL) is the documented request for a summary:
            // the library answers it without doing anything.
            const bool summary = call.fn == Fn::DDEnumSDDrive && call.args[0] == 0;
            if (summary) AppendSummary(s);
            flush = s.direct || summary || s.pending.size() >= kFlushBytes ||
                    call.endNs - s.pendingSinceNs >= kFlushAgeNs;
        }
        if (flush) Flush(s);
    } catch (...) {
        // Out of memory while tracing: the line is lost, the call is not.
    }
}

void WriteSummary() noexcept {
    try {
        // At process exit on Windows other threads are gone, and one may have
        // died holding a lock: wait a little, then give up on the summary.
        std::unique_lock<std::mutex> writing(g_writeLock, std::defer_lock), guard(g_lock, std::defer_lock);
        for (int i = 0; i < 100 && !writing.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 100 && writing.owns_lock() && !guard.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!guard.owns_lock()) return;
        State &s = S();
        if (!s.any) return;
        AppendSummary(s);
        s.direct = true;
        std::string out;
        out.swap(s.pending);
        guard.unlock();
        Write(s, out);
    } catch (...) {
    }
}

} // namespace spy
