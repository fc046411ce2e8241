// What the call-trace spy adds to a call: DDSecureRead on an open handle of
// the benchmark plug-in (which returns at once), through the spy (traced to
// a file) against the same call to the real library, on one thread and on
// several at once. The program does not link the library: it loads the spy
// by its path, and the real library the spy forwards to, so both calls reach
// the same library instance.
//
//   VANTRELL_REAL_LIBRARY=<build>/bin/libvantrell.so <build>/bin/vantrell_spy_bench [--quick] [--threads N]
//   wine <build>/bin/vantrell_spy_bench.exe [--quick] [--threads N]   (real library: system32)
// --out FILE also writes the medians as Google Benchmark style JSON
// (spy/untraced/threads:N, spy/traced/threads:N), which report.py reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/library.h"
#include "support/process.h"
#include "vantrell_types.h"

namespace fs = std::filesystem;

namespace {

using SysInitFn = DDStatus (DD_CALL *)();
using InitFn = DDStatus (DD_CALL *)(uint32_t *, uint32_t);
using ReadFn = DDStatus (DD_CALL *)(uintptr_t, uintptr_t, uintptr_t, uint32_t);

constexpr int kRepetitions = 5;

// The real library: $VANTRELL_REAL_LIBRARY, else system32's on Windows.
std::string RealLibrary() {
    if (const char *p = std::getenv("VANTRELL_REAL_LIBRARY"); p && *p) return p;
    if (const char *root = std::getenv("SystemRoot"); root && *root)
        return std::string(root) + "\\system32\\vantrell.dll";
    return {};
}

// Nanoseconds per call of `read` on `threads` threads, each making `calls`.
double NsPerCall(ReadFn read, uint32_t handle, int threads, int calls) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            static thread_local char buf[512];
            for (int i = 0; i < calls; ++i) read(reinterpret_cast<uintptr_t>(buf), 0, sizeof buf, handle);
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (std::thread &t : pool) t.join();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / calls; // wall time per call of one thread
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int threads = 4;
    std::string outPath;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) outPath = argv[++i];
        else {
            std::fprintf(stderr, "usage: vantrell_spy_bench [--quick] [--threads N] [--out FILE]\n");
            return 2;
        }
    }
    if (!outPath.empty()) outPath = fs::absolute(outPath).string(); // before the run folder is entered
    const int calls = quick ? 20000 : 200000;
    const std::string realPath = RealLibrary();
    if (realPath.empty()) {
        std::fprintf(stderr, "spy bench: set VANTRELL_REAL_LIBRARY to the real library's path\n");
        return 2;
    }

    // A run folder with the benchmark plug-in in its SDA folder.
    const fs::path bin = fs::path(support::ExecutablePath()).parent_path();
    const fs::path run = bin.parent_path() / "bench-run-spy";
    const fs::path plugin = bin / VB_PLUGIN_FROM_EXE;
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::create_directories(run / "SDA", ec);
    fs::copy_file(plugin, run / "SDA" / plugin.filename(), ec);
    if (ec) {
        std::fprintf(stderr, "spy bench: cannot copy %s into %s\n", plugin.string().c_str(), run.string().c_str());
        return 1;
    }
    fs::current_path(run);
    const std::string trace = (run / "trace.log").string();
    static std::string traceSetting = "VANTRELL_TRACE=" + trace;
    putenv(traceSetting.data());

    const std::string spyPath = (bin.parent_path() / "spy" / (std::string(support::kLibExt) == ".so"
                                                                   ? "libvantrell-spy.so" : "vantrell.dll")).string();
    support::Lib spy = support::LoadLib(spyPath);
    support::Lib real = support::LoadLib(realPath);
    if (!spy || !real) {
        std::fprintf(stderr, "spy bench: cannot load %s\n", spy ? realPath.c_str() : spyPath.c_str());
        return 1;
    }
    auto sysInit = reinterpret_cast<SysInitFn>(support::LibSym(spy, "DDSysInit"));
    auto init = reinterpret_cast<InitFn>(support::LibSym(spy, "DDInit"));
    auto traced = reinterpret_cast<ReadFn>(support::LibSym(spy, "DDSecureRead"));
    auto direct = reinterpret_cast<ReadFn>(support::LibSym(real, "DDSecureRead"));
    uint32_t handle = 0;
    if (!sysInit || !init || !traced || !direct || sysInit() != DD_OK || init(&handle, 1) != DD_OK) {
        std::fprintf(stderr, "spy bench: the library did not start through the spy\n");
        return 1;
    }
    if (traced(0, 0, 0, handle) != direct(0, 0, 0, handle)) return 1; // one instance behind both

    std::printf("DDSecureRead, %d calls per thread, median of %d\n", calls, kRepetitions);
    std::printf("%8s %14s %14s %14s %8s\n", "threads", "untraced_ns", "traced_ns", "added_ns", "ratio");
    std::string json;
    for (int n : {1, threads}) {
        std::vector<double> plain, spied;
        for (int r = 0; r < kRepetitions; ++r) {
            plain.push_back(NsPerCall(direct, handle, n, calls));
            spied.push_back(NsPerCall(traced, handle, n, calls));
        }
        const double p = Median(plain), s = Median(spied);
        std::printf("%8d %14.1f %14.1f %14.1f %8.1f\n", n, p, s, s - p, s / p);
        for (const auto &[kind, ns] : {std::pair{"untraced", p}, std::pair{"traced", s}}) {
            char entry[200];
            std::snprintf(entry, sizeof entry,
                          "%s    {\"name\": \"spy/%s/threads:%d\", \"run_type\": \"iteration\", "
                          "\"real_time\": %.2f, \"time_unit\": \"ns\"}",
                          json.empty() ? "" : ",\n", kind, n, ns);
            json += entry;
        }
    }
    if (!outPath.empty()) {
        if (std::FILE *f = std::fopen(outPath.c_str(), "w")) {
            std::fprintf(f, "{\n  \"context\": {\"platform\": \"%s\", \"cores\": \"%u\"},\n  \"benchmarks\": [\n%s\n  ]\n}\n",
                         std::string(support::kLibExt) == ".so" ? "native" : "wine",
                         std::thread::hardware_concurrency(), json.c_str());
            std::fclose(f);
        }
    }
    std::printf("trace: %s, %.1f MB\n", trace.c_str(), static_cast<double>(fs::file_size(trace, ec)) / 1e6);
    // Hundreds of MB: gone at once where an open file can be deleted, else
    // with the run folder at the next run.
    fs::remove(trace, ec);
    return 0;
}
