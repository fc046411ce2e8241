// Runs one benchmark operation a given number of times, for counting
// instructions under callgrind: the difference between a run of N and one
// of N + M calls, divided by M, is the cost of one call without the cost of
// starting up. Run from the run folder, like the benchmarks.
//
// Usage: vantrell_call_count OPERATION COUNT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cases.h"

using namespace vb;

namespace {

volatile uint32_t g_sink;

template <typename Body> [[gnu::noinline]] void Repeat(unsigned long n, Body body) {
    for (unsigned long i = 0; i < n; ++i) body();
}

void Enter(int plugins) {
    std::error_code ec;
    std::filesystem::current_path(FolderOf(plugins), ec);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OPERATION COUNT\n", argv[0]);
        return 1;
    }
    const std::string op = argv[1];
    const unsigned long n = std::strtoul(argv[2], nullptr, 10);
    // Made once, so that every run of the program does the same work.
    if (!FoldersReady() && !PrepareFolders()) return 2;

    if (op == "read_library" || op == "lock_library" || op == "handle_library") {
        LibraryStartIn(1);
        if (op == "handle_library") {
            Repeat(n, [] { g_sink = InitFiniPair(1); });
        } else {
            const uint32_t h = OpenHandle(1);
            if (op == "read_library") Repeat(n, [h] { g_sink = ReadForwarded(h); });
            else Repeat(n, [h] { g_sink = LockPair(h); });
            CloseHandle(h);
        }
        LibraryStop();
    } else if (op.rfind("handle_open_", 0) == 0) {
        // The pair with n - 1 other handles open (bench/native_bench.cpp).
        LibraryStartIn(1);
        HoldHandlesOpen(static_cast<uint32_t>(std::atoi(op.c_str() + 12)) - 1);
        Repeat(n, [] { g_sink = InitFiniPair(1); });
        HoldHandlesOpen(0);
        LibraryStop();
    } else if (op == "read_direct") {
        const DDPlugArgs3Fn read = DirectPlugin().SecureRead();
        Repeat(n, [read] { g_sink = ReadDirect(read, 1); });
    } else if (op == "handle_plugin") {
        const Plugin &p = DirectPlugin();
        Repeat(n, [&p] { g_sink = PluginInitFiniPair(p, 1); });
    } else if (op == "sem_two_pairs") {
        support::Sem sem = support::SemCreate("vantrell_bench_count", 1);
        Repeat(n, [sem] {
            SemPair(sem);
            SemPair(sem);
        });
        support::SemClose(sem);
        support::SemRemove("vantrell_bench_count");
    } else if (op == "enum_library") {
        LibraryStartIn(128);
        uint32_t mask = 0;
        Repeat(n, [&mask] { g_sink = DDEnumSDDrive(&mask) + mask; });
        LibraryStop();
    } else if (op == "enum_bare") {
        BareSurvey survey(128);
        Repeat(n, [&survey] { g_sink = survey.Replay(); });
    } else if (op.rfind("start_library_", 0) == 0) {
        Enter(std::atoi(op.c_str() + 14));
        Repeat(n, [] { g_sink = StartStop(); });
    } else if (op.rfind("start_direct_", 0) == 0) {
        const int count = std::atoi(op.c_str() + 13);
        Enter(count);
        DirectSet set(count);
        Repeat(n, [&set] {
            set.LoadAll();
            set.UnloadAll();
        });
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 1;
    }
    return 0;
}
