// Small pieces the fault programs share: argument parsing, a random number
// generator, status names for messages, and the children's report block.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_check.h"
#include "child_report.h"
#include "support/clock.h"
#include "support/process.h"
#include "support/shared_memory.h"
#include "support/files.h"
#include "vantrell.h"
#include "vantrell_status.h"

namespace vtf {

inline uint64_t ArgU64(int argc, char **argv, int i, uint64_t fallback) {
    return i < argc ? std::strtoull(argv[i], nullptr, 0) : fallback;
}
// A helper's argument `i` as a number.
inline uint64_t ArgU64(const std::vector<std::string> &args, size_t i, uint64_t fallback) {
    return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 0) : fallback;
}

// xorshift64*: fast, seedable, good enough to pick operations.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

private:
    uint64_t s_;
};

inline const char *StatusName(DDStatus s) {
    return vantrell_status_known(s) ? vantrell_status_name(s) : "plug-in code";
}

// A file name in the current folder that no other run uses at the same time.
inline std::string LedgerPath(const char *what) {
    return std::string(what) + "." + std::to_string(support::ProcessId()) + ".ledger";
}

#define VTF_FAIL(...)                                                                  \
    do {                                                                               \
        std::fprintf(stderr, __VA_ARGS__);                                             \
        std::fputc('\n', stderr);                                                      \
        std::fflush(stderr);                                                           \
        std::exit(2);                                                                  \
    } while (0)

#define VTF_EXPECT_CODE(call, expected)                                                \
    do {                                                                               \
        DDStatus got_ = (call);                                                        \
        if (got_ != (expected))                                                        \
            VTF_FAIL("%s: %s expected %s (0x%X), got %s (0x%X)", __func__, #call,       \
                     StatusName(expected), static_cast<unsigned>(expected),            \
                     StatusName(got_), static_cast<unsigned>(got_));                   \
    } while (0)

} // namespace vtf
