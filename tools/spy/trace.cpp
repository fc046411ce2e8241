// The trace's sink, the threads' buffers and the per-function statistics.
#include "trace.h"

#include "support/process.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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

// A thread writes out when this much is waiting: appends to one file are
// serialised by the system, and at 8 KB threads queued there for half
// their time.
constexpr size_t kFlushBytes = 128 * 1024;
constexpr uint64_t kFlushAgeNs = 200 * 1000000ull; // or when its oldest line is this old
constexpr size_t kMaxDumpBytes = 4096;

struct FnStats {
    uint64_t calls = 0, totalNs = 0, maxNs = 0;
    std::vector<std::pair<DDStatus, uint64_t>> statuses; // in order of first sight
};

// A trace file is mapped shared and every line copied into it as its call
// returns: a line is in the file then, and stays when the process is
// killed. A line's place is taken with one fetch_add on `used`; the file
// grows in segments, each mapped on first use (the only lock, g_growLock,
// under which nobody copies a line). Each segment's view reaches kOverlap
// into the next, so a line is copied through one view. Views stay mapped
// until exit: a thread may still be copying through an old one.
// A killed process leaves its lines and a zero-filled tail, which readers
// take as the end; at a normal exit the file is cut to its length.
constexpr uint64_t kSegmentBytes = 16u << 20;
constexpr size_t kOverlap = 64u << 10;
constexpr size_t kMaxSegments = 4096;               // 64 GiB of trace
constexpr uint64_t kClosed = uint64_t{1} << 62;     // in `used`: the mapping is given up
// Pages are made writable this far ahead of the lines (os::PrepareTraceSpan)
// by the thread whose line crosses into the next stretch of this length.
constexpr uint64_t kAhead = 256u << 10;
struct Mapping {
    uint64_t start = 0;                             // the file's length at the open
    std::atomic<uint64_t> used{0};                  // bytes taken after `start`
    std::atomic<char *> segments[kMaxSegments] = {};
    std::vector<os::TraceView> views;               // under g_growLock
    uint64_t grownTo = 0;                           // the file's length as last grown; likewise
};

// Where the trace goes. Opened once under g_sinkLock. A file is written
// through its mapping; standard error (or a file that cannot be mapped) is
// written without a lock, each chunk with one append of its own
// (os::AppendToTrace), so that chunks reach it whole while no thread waits
// on another's write. Chunks of different threads may land in either order:
// every line carries its time.
struct Sink {
    bool opened = false;
    std::FILE *file = nullptr;       // null: standard error
    std::atomic<bool> failed{false}; // a write failed: the trace is dropped from here on
    std::atomic<bool> mapped{false}; // lines go through `map`
    Mapping *map = nullptr;          // set when opened, never freed
    uint32_t pid = 0;                // set once when opened, read without the lock after
    size_t dumpBytes = 0;            // likewise
};

// Each thread buffers its own lines and counts its own calls, so that
// threads do not wait on each other on every call; the lock of a thread's
// log is taken by others only to write it out (summary, exit). When a
// thread ends its lines are written out, its counts go to g_ended and its
// log is freed (ThreadEnded).
struct ThreadLog {
    std::mutex lock;
    std::string scratch; // the owner's line being formatted; keeps its capacity,
                         // as a heap allocation per call makes threads wait on the heap
    std::string pending;
    std::string flushing; // the owner's: the lines being written out
    uint64_t pendingSinceNs = 0;
    FnStats stats[kFnCount];
    uint32_t tid = 0; // the owner's; read by the owner only
};

// Lock order: g_sinkLock, then g_registryLock, then a thread log's lock,
// then g_growLock. None is held across a write of the trace (but the
// header's, at the open, which every line waits for anyway).
std::mutex g_sinkLock, g_registryLock, g_growLock;
std::atomic<bool> g_opened{false}; // the sink is open: pid and dumpBytes are set
std::atomic<bool> g_any{false};    // a call was recorded
std::atomic<bool> g_direct{false}; // after the exit hook: every line written at once
FnStats g_ended[kFnCount];         // the calls of ended threads; under g_registryLock

// Never destroyed, so that calls made after the exit hook (from other static
// destructors) are still traced.
Sink &TheSink() {
    static Sink *s = new Sink;
    return *s;
}
std::vector<ThreadLog *> &Logs() {
    static auto *logs = new std::vector<ThreadLog *>;
    return *logs;
}

void Append(const char *data, size_t n) {
    Sink &s = TheSink();
    if (n == 0 || s.failed.load(std::memory_order_relaxed)) return;
    if (!os::AppendToTrace(s.file ? s.file : stderr, data, n)) s.failed.store(true, std::memory_order_relaxed);
}

// Segment `k` of the mapping, mapped on first use; null when it cannot be.
char *Segment(Mapping &m, uint64_t k) {
    if (k >= kMaxSegments) return nullptr;
    if (char *at = m.segments[k].load(std::memory_order_acquire)) return at;
    std::lock_guard<std::mutex> guard(g_growLock);
    if (char *at = m.segments[k].load(std::memory_order_relaxed)) return at;
    os::TraceView view;
    const uint64_t offset = m.start + k * kSegmentBytes;
    if (!os::MapTraceSpan(TheSink().file, offset, kSegmentBytes + kOverlap, view)) return nullptr;
    os::PrepareTraceSpan(view.at, 2 * kAhead);
    m.views.push_back(view);
    if (offset + kSegmentBytes + kOverlap > m.grownTo) m.grownTo = offset + kSegmentBytes + kOverlap;
    m.segments[k].store(view.at, std::memory_order_release);
    return view.at;
}

// Copies `n` bytes into the mapping's next free place; false when the
// mapping is given up (or cannot grow), and nothing was copied.
bool CopyIntoMapping(const char *data, size_t n) {
    Sink &s = TheSink();
    Mapping &m = *s.map;
    uint64_t at = m.used.fetch_add(n, std::memory_order_relaxed);
    if (at >= kClosed) return false;
    if (at / kAhead != (at + n) / kAhead) {
        const uint64_t ahead = ((at + n) / kAhead + 1) * kAhead, k = ahead / kSegmentBytes;
        if (char *segment = k < kMaxSegments ? m.segments[k].load(std::memory_order_acquire) : nullptr)
            os::PrepareTraceSpan(segment + ahead % kSegmentBytes, kAhead);
    }
    for (bool first = true; n > 0; first = false) {
        const uint64_t k = at / kSegmentBytes, within = at % kSegmentBytes;
        char *segment = Segment(m, k);
        if (!segment) {
            // Address space or disk gone: what is left goes by appends, after
            // the zeros of the mapped part, which readers skip.
            s.mapped.store(false, std::memory_order_relaxed);
            if (!first) Append(data, n);
            return !first;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kSegmentBytes + kOverlap - within));
        std::memcpy(segment + within, data, piece);
        at += piece;
        data += piece;
        n -= piece;
    }
    return true;
}

// Once the sink is open; no lock needed.
void Write(const char *data, size_t n) {
    Sink &s = TheSink();
    if (n == 0 || s.failed.load(std::memory_order_relaxed)) return;
    if (s.mapped.load(std::memory_order_relaxed) && CopyIntoMapping(data, n)) return;
    Append(data, n);
}
void Write(const std::string &text) { Write(text.data(), text.size()); }

// Gives the mapping up: later lines are appended, after the file is cut to
// what was copied. Lines whose place was taken before are still being
// copied, below the cut. On Windows only at process detach (no thread left
// copying), where the views must go before the file can be cut.
void CloseMapping() {
    Sink &s = TheSink();
    if (!s.mapped.load()) return;
    Mapping &m = *s.map;
    const uint64_t used = m.used.exchange(kClosed);
    if (used >= kClosed) return;
    s.mapped.store(false);
    std::lock_guard<std::mutex> guard(g_growLock);
    if (support::IsWindowsBuild()) {
        for (os::TraceView &view : m.views) os::UnmapTraceSpan(view);
        m.views.clear();
    }
    os::CutTraceFile(s.file, m.grownTo, m.start + used);
}

std::string TracePath(uint32_t pid) {
    const char *pattern = std::getenv("VANTRELL_TRACE");
    if (!pattern || !*pattern) return {};
    std::string path;
    for (const char *p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            path += std::to_string(pid);
            ++p;
        } else {
            path.push_back(*p);
        }
    }
    return path;
}

void Merge(FnStats &into, const FnStats &from);

// A setting's value as it can stand in one line of the trace.
std::string Printable(const char *value) {
    std::string out;
    for (const char *p = value; *p && out.size() < 64; ++p) out.push_back(*p >= 0x20 && *p < 0x7F ? *p : '?');
    return out;
}

// VANTRELL_TRACE_BYTES: digits only (strtoul would take " 8", "12abc" and
// "-1", the last as a huge number); a larger number than the cap is the cap.
// False for anything else.
bool ParseDumpBytes(const char *text, size_t &bytes) {
    uint64_t n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n > kMaxDumpBytes ? n : n * 10 + static_cast<uint64_t>(*p - '0');
    }
    bytes = n > kMaxDumpBytes ? kMaxDumpBytes : static_cast<size_t>(n);
    return *text != '\0';
}

// Opens the sink on the first call and writes the header: the process, its
// start in wall-clock time (for merging several processes' traces) and the
// real library. Under g_sinkLock; `program` is found before that lock is
// taken, as on Windows finding it takes the loader's lock, which an ending
// thread holds while it takes this file's locks (ThreadEnded).
void OpenSink(const std::string &program) {
    Sink &s = TheSink();
    if (s.opened) return;
    s.opened = true;
    s.pid = support::ProcessId();
    std::string header, warning;
    const char *bytes = std::getenv("VANTRELL_TRACE_BYTES");
    if (bytes && *bytes && !ParseDumpBytes(bytes, s.dumpBytes))
        warning = "# VANTRELL_TRACE_BYTES=" + Printable(bytes) +
                  " is not a number of bytes (0 to 4096): no bytes are shown\n";
    const std::string path = TracePath(s.pid);
    if (!path.empty()) {
        // Appended to, never truncated: an earlier trace is the user's.
        std::string why;
        s.file = os::OpenTraceFile(path, why);
        if (!s.file) header = "# not tracing to " + path + ": " + why + "; tracing to standard error\n";
        else if (!s.map) s.map = new Mapping;
        if (s.file && os::TraceFileLength(s.file, s.map->start) && Segment(*s.map, 0)) s.mapped.store(true);
    }
    // A setting refused is said on standard error as well, where the user
    // looks; once, like everything in the header.
    if (!warning.empty()) {
        header += warning;
        if (s.file) {
            std::fputs(warning.c_str(), stderr);
            std::fflush(stderr);
        }
    }
    const uint64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                g_loadedWall.time_since_epoch()).count();
    char line[160];
    std::snprintf(line, sizeof line, "# vantrell-trace 1 pid=%u start_unix_us=%" PRIu64 " program=",
                  s.pid, wallUs);
    header += line + (program.empty() ? std::string("(unknown)") : program) + "\n# real library: " + os::RealLocation() + "\n";
    Write(header);
}

thread_local ThreadLog *t_mine = nullptr;

// A thread's end: its lines are written out, its counts kept in g_ended,
// its log freed. Runs on the ending thread.
void ThreadEnded(void *value) noexcept {
    auto *log = static_cast<ThreadLog *>(value);
    try {
        std::string out;
        {
            std::lock_guard<std::mutex> registry(g_registryLock);
            auto &logs = Logs();
            for (size_t i = 0; i < logs.size(); ++i)
                if (logs[i] == log) {
                    logs[i] = logs.back();
                    logs.pop_back();
                    break;
                }
            std::lock_guard<std::mutex> guard(log->lock);
            for (int i = 0; i < kFnCount; ++i) Merge(g_ended[i], log->stats[i]);
            out.swap(log->pending);
        }
        Write(out);
    } catch (...) {
        // Out of memory: the counts may be short; the log is freed all the same.
    }
    if (t_mine == log) t_mine = nullptr;
    delete log;
}

ThreadLog &MyLog() {
    if (!t_mine) {
        auto *log = new ThreadLog;
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            Logs().push_back(log);
        }
        t_mine = log;
        os::AtThreadEnd(ThreadEnded, log);
    }
    return *t_mine;
}

// Writes out what `log` holds. The caller holds no lock. `out` keeps its
// capacity for the next swap, so a flush allocates nothing.
void FlushLog(ThreadLog &log) {
    std::string &out = log.flushing;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        out.swap(log.pending);
    }
    Write(out);
    out.clear();
}

void Count(FnStats &st, DDStatus status, uint64_t ns) {
    ++st.calls;
    st.totalNs += ns;
    if (ns > st.maxNs) st.maxNs = ns;
    for (auto &entry : st.statuses)
        if (entry.first == status) {
            entry.second += 1;
            return;
        }
    st.statuses.emplace_back(status, 1);
}

void Merge(FnStats &into, const FnStats &from) {
    into.calls += from.calls;
    into.totalNs += from.totalNs;
    if (from.maxNs > into.maxNs) into.maxNs = from.maxNs;
    for (const auto &[status, n] : from.statuses) {
        bool found = false;
        for (auto &entry : into.statuses)
            if (entry.first == status) {
                entry.second += n;
                found = true;
            }
        if (!found) into.statuses.emplace_back(status, n);
    }
}

std::string SummaryText(const FnStats (&stats)[kFnCount]) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line,
                  "# summary pid=%u after_us=%" PRIu64 "\n"
                  "#   %-17s %8s %7s %12s %10s %10s  statuses\n",
                  TheSink().pid, NowNs() / 1000, "function", "calls", "errors", "total_us", "mean_us", "max_us");
    out += line;
    for (int i = 0; i < kFnCount; ++i) {
        const FnStats &st = stats[i];
        if (st.calls == 0) continue;
        uint64_t errors = 0;
        for (const auto &e : st.statuses)
            if (e.first != DD_OK) errors += e.second;
        std::snprintf(line, sizeof line, "#   %-17s %8" PRIu64 " %7" PRIu64 " %12.1f %10.1f %10.1f  ",
                      Layout(static_cast<Fn>(i)).name, st.calls, errors, st.totalNs / 1000.0,
                      st.totalNs / 1000.0 / static_cast<double>(st.calls), st.maxNs / 1000.0);
        out += line;
        for (size_t k = 0; k < st.statuses.size(); ++k) {
            if (k) out += ", ";
            out += StatusLabel(st.statuses[k].first) + " x" + std::to_string(st.statuses[k].second);
        }
        out += "\n";
    }
    return out;
}

// Takes `lock`; `bounded`: gives up after 100 ms. At process exit on Windows
// other threads are gone, and one may have died holding a lock.
bool Take(std::unique_lock<std::mutex> &lock, bool bounded) {
    if (!bounded) {
        lock.lock();
        return true;
    }
    for (int i = 0; i < 100; ++i) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Writes out every thread's lines, then the summary of all their calls, in
// one append after the locks are let go.
void WriteEverything(bool bounded) {
    std::string out;
    {
        std::unique_lock<std::mutex> registry(g_registryLock, std::defer_lock);
        if (!Take(registry, bounded)) return;
        FnStats total[kFnCount];
        for (int i = 0; i < kFnCount; ++i) total[i] = g_ended[i];
        for (ThreadLog *log : Logs()) {
            std::unique_lock<std::mutex> guard(log->lock, std::defer_lock);
            if (!Take(guard, bounded)) continue;
            out += log->pending;
            log->pending.clear();
            for (int i = 0; i < kFnCount; ++i) Merge(total[i], log->stats[i]);
        }
        out += SummaryText(total);
    }
    Write(out);
}

// Around a fork the sink and registry locks are held, so that the child
// does not inherit them taken by a thread it does not have; the child
// starts a trace of its own (its own pid, its own file) without the
// parent's pending lines, on fresh logs.
void BeforeFork() {
    g_sinkLock.lock();
    g_registryLock.lock();
    g_growLock.lock();
}
void AfterForkParent() {
    g_growLock.unlock();
    g_registryLock.unlock();
    g_sinkLock.unlock();
}
void AfterForkChild() {
    Sink &s = TheSink();
    if (s.map) {
        // The parent's views: this child writes a file of its own.
        for (os::TraceView &view : s.map->views) os::UnmapTraceSpan(view);
        s.map->~Mapping();
        new (s.map) Mapping;
    }
    s.mapped.store(false);
    if (s.file) std::fclose(s.file);
    s.opened = false;
    s.file = nullptr;
    s.failed.store(false);
    s.pid = 0;
    s.dumpBytes = 0;
    g_opened.store(false);
    g_any.store(false);
    // The other threads' logs are the parent's: their locks may be held by
    // threads this child does not have, and those threads never end here.
    ThreadLog *mine = t_mine;
    auto &logs = Logs();
    logs.clear();
    for (FnStats &st : g_ended) st = FnStats{};
    if (mine) {
        new (mine) ThreadLog;
        logs.push_back(mine);
    }
    g_growLock.unlock();
    g_registryLock.unlock();
    g_sinkLock.unlock();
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
        if (!g_opened.load(std::memory_order_acquire)) {
            const std::string program = support::ExecutablePath();
            std::lock_guard<std::mutex> guard(g_sinkLock);
            OpenSink(program);
            g_opened.store(true, std::memory_order_release);
        }
        const Sink &sink = TheSink();
        ThreadLog &log = MyLog();
        if (log.tid == 0) log.tid = support::ThreadId(); // again in a forked child
        std::string &line = log.scratch;
        line.clear();
        FormatCall(line, call, sink.pid, log.tid, sink.dumpBytes);

        // DDEnumSDDrive(NULL) is the documented request for a summary: the
        // library answers it without doing anything.
        const bool summary = call.fn == Fn::DDEnumSDDrive && call.args[0] == 0;
        const bool mapped = sink.mapped.load(std::memory_order_relaxed);
        bool flush = false;
        {
            std::lock_guard<std::mutex> guard(log.lock);
            Count(log.stats[static_cast<int>(call.fn)], call.status, call.endNs - call.startNs);
            if (!mapped) {
                if (log.pending.empty()) log.pendingSinceNs = call.endNs;
                log.pending += line;
                flush = g_direct.load(std::memory_order_relaxed) || log.pending.size() >= kFlushBytes ||
                        call.endNs - log.pendingSinceNs >= kFlushAgeNs;
            }
        }
        // Into the file before the call returns; a summary below comes after it.
        if (mapped) Write(line);
        // Stored once: a store on every call would move the line between
        // the calling threads' processors.
        if (!g_any.load(std::memory_order_relaxed)) g_any.store(true, std::memory_order_relaxed);
        if (summary)
            WriteEverything(false);
        else if (flush)
            FlushLog(log);
    } catch (...) {
        // Out of memory while tracing: the line is lost, the call is not.
    }
}

void WriteSummary() noexcept {
    try {
        if (!g_any.load()) return;
        WriteEverything(true);
        g_direct.store(true);
        std::lock_guard<std::mutex> guard(g_sinkLock);
        CloseMapping();
    } catch (...) {
    }
}

} // namespace spy
