// The call-trace spy changes nothing: the core cases (start, survey,
// handles, card operations on SDSim, the drive lock across two processes,
// calls from several threads) give the same statuses and cells with the spy
// in place as without it, also when its trace file cannot be opened; and
// the trace holds one line per call, in order, with the status returned,
// and a summary at exit and on request.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "plugin_dirs.h"
#include "sdsim.h"
#include "sdsim_card.h"
#include "spy_launch.h"
#include "vantrell.h"
#include "vantrell_status.h"
#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDrive = 1;
constexpr int kThreads = 4, kThreadRounds = 25;

uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// As the spy labels statuses, so that its lines compare with these.
std::string Label(DDStatus s) {
    if (vantrell_status_known(s)) return vantrell_status_name(s);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(s));
    return buf;
}

std::string Hex(const void *data, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(data)[i]);
        out += b;
    }
    return out;
}

// The record of one run: a line per call, "<function> <status> <cells>".
class Log {
public:
    // `call` is the call's text, its function name up to the '('.
    DDStatus Call(const char *call, DDStatus s, const std::string &cells = "") {
        const std::string text(call);
        text_ += text.substr(0, text.find('(')) + " " + Label(s) + (cells.empty() ? "" : " " + cells) + "\n";
        ++calls_;
        return s;
    }
    void Note(const std::string &line) { text_ += "# " + line + "\n"; }
    std::string Text() const { return text_ + "# calls " + std::to_string(calls_) + "\n"; }

private:
    std::string text_;
    int calls_ = 0;
};
// The cells are read after the call returned.
#define CALL(log, call, ...)                                                                 \
    do {                                                                                     \
        const DDStatus status_ = (call);                                                     \
        (log).Call(#call, status_ __VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)

// A second process on the same drive while the first holds (or not) its lock.
VTT_HELPER(other_process) {
    Log log;
    uint32_t h = 0;
    std::vector<uint8_t> buf(SDSIM_BLOCK_SIZE);
    CALL(log, DDSysInit());
    CALL(log, DDInit(&h, kDrive), std::to_string(h));
    CALL(log, DDLockDrive(h));
    CALL(log, DDSecureRead(P(buf.data()), 0, SDSIM_BLOCK_SIZE, h));
    CALL(log, DDUnlockDrive(h));
    CALL(log, DDFini(h));
    CALL(log, DDSysFini());
    return vtt::WriteTextFile(args.at(0), log.Text()) ? 0 : 1;
}

// The core cases; writes the record to args[0].
VTT_HELPER(core_cases) {
    Log log;
    uint32_t h1 = 0, h2 = 0, cell = 77, mask = 0;

    CALL(log, DDSysFini());
    CALL(log, DDInit(&cell, kDrive), std::to_string(cell));
    CALL(log, DDSysInit());
    CALL(log, DDSysInit());

    CALL(log, DDEnumSDDrive(&mask), std::to_string(mask));
    CALL(log, DDEnumSDDrive(nullptr));

    CALL(log, DDInit(&cell, 0), std::to_string(cell));
    CALL(log, DDInit(&cell, 5), std::to_string(cell));
    CALL(log, DDInit(nullptr, kDrive));
    CALL(log, DDInit(&h1, kDrive), std::to_string(h1));
    CALL(log, DDInit(&h2, kDrive), std::to_string(h2));
    CALL(log, DDFini(50));
    CALL(log, DDChkSDCard(kDrive, 0));
    CALL(log, DDChkSDCard(9, 0));

    uint32_t id[SDSIM_IDENTIFY_CELLS] = {};
    CALL(log, DDIdentify(P(&id[0]), P(&id[1]), P(&id[2]), P(&id[3]), P(&id[4]), P(&id[5]),
                         P(&id[6]), P(&id[7]), P(&id[8]), P(&id[9]), P(&id[10]), h1),
         Hex(id, sizeof id));
    uint8_t cid[SDSIM_CID_SIZE] = {}, mid[SDSIM_MID_SIZE] = {};
    CALL(log, DDSecureIdentify(P(cid), h1), Hex(cid, sizeof cid));
    CALL(log, DDGetMID(P(mid), sizeof mid, h1), Hex(mid, sizeof mid));
    CALL(log, DDGetMID(P(mid), 4, h1));
    std::vector<uint8_t> out(2 * SDSIM_BLOCK_SIZE), in(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    CALL(log, DDSecureWrite(P(out.data()), 2, out.size(), h1));
    CALL(log, DDSecureRead(P(in.data()), 2, in.size(), h1), Hex(in.data(), 32) + (in == out ? " same" : " differs"));
    CALL(log, DDSecureRead(P(in.data()), 0, 100, h1));
    CALL(log, DDSecureRead(0, 0, SDSIM_BLOCK_SIZE, h1));
    CALL(log, DDSecureRead(P(in.data()), 0, SDSIM_BLOCK_SIZE, 98));
    CALL(log, DDErase(2, 1, h1));
    CALL(log, DDSecureRead(P(in.data()), 2, SDSIM_BLOCK_SIZE, h1), Hex(in.data(), 16));
    CALL(log, DDChangeSA(0, h1));
    uint8_t challenge[SDSIM_EXCHANGE_SIZE], response[SDSIM_EXCHANGE_SIZE] = {};
    for (uint8_t i = 0; i < sizeof challenge; ++i) challenge[i] = static_cast<uint8_t>(i * 13);
    CALL(log, DDGetResponse(P(response), h1));
    CALL(log, DDSetChallenge(P(challenge), h1));
    CALL(log, DDGetResponse(P(response), h1), Hex(response, sizeof response));
    uint8_t mkb[32] = {};
    uint32_t copied = 0;
    CALL(log, DDReadMKB(P(mkb), sizeof mkb, 16, P(&copied), h1), std::to_string(copied) + " " + Hex(mkb, sizeof mkb));

    // The lock, in this process and against a second one.
    const std::string otherLog = args.at(0) + ".other";
    auto other = [&](const char *what) {
        fs::remove(otherLog);
        const int rc = vtt::RunHelper("other_process", {otherLog});
        log.Note(std::string(what) + " exit " + std::to_string(rc));
        std::istringstream lines(vtt::ReadTextFile(otherLog));
        for (std::string line; std::getline(lines, line);) log.Note(std::string(what) + ": " + line);
    };
    CALL(log, DDUnlockDrive(h1));
    CALL(log, DDLockDrive(h1));
    CALL(log, DDLockDrive(h1));
    CALL(log, DDLockDrive(h2));
    CALL(log, DDSecureRead(P(in.data()), 0, SDSIM_BLOCK_SIZE, h2));
    CALL(log, DDSecureRead(P(in.data()), 0, SDSIM_BLOCK_SIZE, h1));
    other("while locked");
    CALL(log, DDUnlockDrive(h2));
    CALL(log, DDUnlockDrive(h1));
    other("after unlock");

    // Threads at once on one handle: every call through, none lost.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint8_t m[SDSIM_MID_SIZE];
            for (int i = 0; i < kThreadRounds; ++i) {
                ok[t] += DDChkSDCard(kDrive, 0) == DD_OK;
                ok[t] += DDGetMID(P(m), sizeof m, h1) == DD_OK;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) log.Note("thread " + std::to_string(t) + " ok " + std::to_string(ok[t]));

    CALL(log, DDSysFini());
    CALL(log, DDFini(h1));
    CALL(log, DDFini(h2));
    CALL(log, DDFini(h1));
    CALL(log, DDSysFini());
    CALL(log, DDSysFini());
    return vtt::WriteTextFile(args.at(0), log.Text()) ? 0 : 1;
}

struct TraceLine {
    std::string tid, function, status;
};

// The call lines of a trace file ('#' lines are the header and summaries).
std::vector<TraceLine> CallLines(const std::string &text) {
    std::vector<TraceLine> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string time, pid, tid, call;
        words >> time >> pid >> tid >> call;
        const size_t eq = line.rfind(" = ");
        std::string status = eq == std::string::npos ? "" : line.substr(eq + 3);
        status = status.substr(0, status.find(' '));
        out.push_back({tid, call.substr(0, call.find('(')), status});
    }
    return out;
}

class SpyEquivalence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dirs_.Ok());
        ASSERT_TRUE(vtt::spy::LaySdsimCard(dirs_));
    }

    // One run of the core cases on a fresh card; the record, empty on failure.
    std::string Run(bool traced, const std::string &trace = "") {
        const std::string record = dirs_.Scratch() + support::kSep + "record.txt";
        fs::remove(fs::path(dirs_.CurrentSda()) / "card.img");
        fs::remove(record);
        const int rc = traced ? vtt::spy::RunTraced("core_cases", {record}, trace)
                              : vtt::RunHelper("core_cases", {record});
        EXPECT_EQ(0, rc) << (traced ? "traced" : "untraced") << " run";
        return rc == 0 ? vtt::ReadTextFile(record) : std::string();
    }

    vtt::PluginDirs dirs_;
};

TEST_F(SpyEquivalence, SameStatusesAndCellsAndOneTraceLinePerCall) {
    const std::string plain = Run(false);
    ASSERT_FALSE(plain.empty());
    // The sanity of the record itself: the cases reached the card and the lock.
    EXPECT_NE(std::string::npos, plain.find("DDSecureRead DD_OK 030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc same")) << plain;
    EXPECT_NE(std::string::npos, plain.find("# while locked: DDSecureRead DD_ERR_LOCKED_BY_OTHER"));
    EXPECT_NE(std::string::npos, plain.find("# after unlock: DDSecureRead DD_OK"));

    const std::string traceDir = dirs_.Scratch() + support::kSep + "traces";
    fs::create_directories(traceDir);
    EXPECT_EQ(plain, Run(true, traceDir + support::kSep + "trace-%p.log"));
    // A trace that cannot be written changes nothing either.
    EXPECT_EQ(plain, Run(true, traceDir + support::kSep + "no-such-folder" + support::kSep + "t.log"));

    // Three traced processes: the core's and two second ones.
    std::vector<std::string> traces;
    for (const auto &entry : fs::directory_iterator(traceDir))
        if (entry.is_regular_file()) traces.push_back(vtt::ReadTextFile(entry.path().string()));
    ASSERT_EQ(3u, traces.size());
    std::string core;
    for (const std::string &t : traces) {
        EXPECT_NE(std::string::npos, t.find("# vantrell-trace 1 pid=")) << t;
        EXPECT_NE(std::string::npos, t.find("\n# summary pid=")) << t;
        if (t.find(" DDIdentify(") != std::string::npos) core = t;
    }
    ASSERT_FALSE(core.empty());
    // DDEnumSDDrive(NULL) asks for a summary on the spot, besides the one at exit.
    size_t summaries = 0;
    for (size_t at = core.find("# summary pid="); at != std::string::npos; at = core.find("# summary pid=", at + 1))
        ++summaries;
    EXPECT_EQ(2u, summaries) << core;

    // The main thread's lines are the record's calls, in order, with the
    // same statuses; the threads' lines are all there.
    const std::vector<TraceLine> lines = CallLines(core);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> expected, seen;
    std::istringstream record(plain);
    for (std::string line; std::getline(record, line);)
        if (line.rfind("DD", 0) == 0) expected.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    size_t fromThreads = 0;
    for (const TraceLine &l : lines) {
        if (l.tid == lines.front().tid)
            seen.push_back(l.function + " " + l.status);
        else
            ++fromThreads;
    }
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(static_cast<size_t>(kThreads * kThreadRounds * 2), fromThreads);
}

} // namespace
