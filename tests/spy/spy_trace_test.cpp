// The spy's trace file and what its lines keep: each kind of trace path
// (new, the user's own, a symlink, a FIFO, a second hard link, another
// user's file) and VANTRELL_TRACE_BYTES values, each run as a traced
// process, checking the file, the trace and the helper's output afterwards.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "run_tool.h"
#include "shared_count_guard.h"
#include "plugin_dirs.h"
#include "sdsim.h"
#include "sdsim_card.h"
#include "spy_launch.h"
#include "vantrell.h"
#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A pointer SDSim never reads: DDIOControl's "out" for the write-protect code.
constexpr uintptr_t kJunk = 0x10;

// Calls that give a library error, a plug-in's own code, a success with a
// buffer, one with a junk pointer the plug-in ignores, and a call from a
// thread that has ended; then notes in args[1] whether that thread's line
// was in the trace file args[0] (empty: none) before this process ends.
VTT_HELPER(trace_inputs) {
    uint32_t h = 0, zero = 0;
    uint8_t mid[SDSIM_MID_SIZE] = {}, response[SDSIM_EXCHANGE_SIZE] = {};
    if (DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) return 10;
    if (DDGetMID(P(mid), sizeof mid, h) != DD_OK) return 11;
    if (DDGetResponse(P(response), h) != SDSIM_ERR_SEQUENCE) return 12;
    if (DDFini(50) != DD_ERR_BAD_HANDLE) return 13;
    if (DDIOControl(SDSIM_IOCTL_WRITE_PROTECT, P(&zero), sizeof zero, kJunk, 4096, 0, 0, h) != DD_OK) return 14;
    std::thread([] { DDChkSDCard(1, 0); }).join();
    const bool written = !args.at(0).empty() &&
                         vtt::ReadTextFile(args.at(0)).find(" DDChkSDCard(") != std::string::npos;
    DDFini(h);
    DDSysFini();
    return vtt::WriteTextFile(args.at(1), written ? "thread's line written\n" : "thread's line waiting\n") ? 0 : 1;
}

// Calls on two threads, then makes file args[0] once both calls returned,
// and waits to be killed (a minute at most).
VTT_HELPER(trace_then_wait) {
    uint32_t h = 0;
    uint8_t mid[SDSIM_MID_SIZE] = {};
    if (DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) return 10;
    std::atomic<bool> called{false};
    std::thread([&called] {
        DDChkSDCard(1, 0);
        called = true;
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }).detach();
    if (DDGetMID(P(mid), sizeof mid, h) != DD_OK) return 11;
    for (int i = 0; i < 6000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!called || !vtt::WriteTextFile(args.at(0), "called\n")) return 12;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 13;
}

// The line of `function`'s first call in `text`, or "".
std::string LineOf(const std::string &text, const std::string &function) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line.find(" " + function + "(") != std::string::npos) return line;
    return {};
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SpyTrace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dirs_.Ok());
        ASSERT_TRUE(vtt::spy::LaySdsimCard(dirs_));
    }
    std::string In(const std::string &name) const { return dirs_.Scratch() + support::kSep + name; }

    vtt::PluginDirs dirs_;
};

// What every trace holds, wherever it went.
void ExpectCallLines(const std::string &trace, const std::string &row) {
    EXPECT_EQ(1u, Count(trace, "# vantrell-trace 1 pid=")) << row << "\n" << trace;
    // Every status with its number: the library's by name and number, the
    // plug-in's own by number.
    EXPECT_NE(std::string::npos, LineOf(trace, "DDFini").find(") = DD_ERR_BAD_HANDLE (0x1102) ")) << row << "\n" << trace;
    EXPECT_NE(std::string::npos, LineOf(trace, "DDGetResponse").find(") = 0x200C ")) << row << "\n" << trace;
    EXPECT_NE(std::string::npos, LineOf(trace, "DDSysInit").find(") = DD_OK (0x0000) ")) << row << "\n" << trace;
    EXPECT_NE("", LineOf(trace, "DDChkSDCard")) << row << ": the ended thread's line\n" << trace;
}

TEST_F(SpyTrace, EachKindOfTracePathGetsTheTraceOnlyWhereItIsSafe) {
    const bool posix = !support::IsWindowsBuild();
    struct Row {
        const char *name;
        // Makes the path; false: the row does not apply here.
        std::function<bool(const std::string &path)> make;
        bool intoFile;       // the trace is appended to the path
        const char *refusal; // else: the words on stderr, once
        std::string before;  // what the path held (read through it) before
    };
    const std::string other = In("someone-elses.log");
    const std::vector<Row> rows = {
        {"new file", [](const std::string &) { return true; }, true, nullptr, ""},
        {"the user's own file", [](const std::string &p) { return vtt::WriteTextFile(p, "earlier\n"); }, true,
         nullptr, "earlier\n"},
        {"symlink to a file",
         [&](const std::string &p) {
             std::error_code ec;
             fs::create_symlink(other, p, ec);
             return posix && vtt::WriteTextFile(other, "victim\n") && !ec;
         },
         false, "is a symbolic link", "victim\n"},
        {"dangling symlink",
         [&](const std::string &p) {
             std::error_code ec;
             fs::remove(other);
             fs::create_symlink(other, p, ec);
             return posix && !ec;
         },
         false, "is a symbolic link", ""},
        {"FIFO", [](const std::string &p) { return vtt::spy::MakeFifo(p); }, false, "not a regular file", ""},
        {"second hard link",
         [&](const std::string &p) {
             std::error_code ec;
             vtt::WriteTextFile(other, "victim\n");
             fs::create_hard_link(other, p, ec);
             return !ec;
         },
         false, "has other names", "victim\n"},
        {"another user's file",
         [](const std::string &p) { return vtt::WriteTextFile(p, "theirs\n") && vtt::spy::GiveToAnotherUser(p); },
         false, "belongs to another user", "theirs\n"},
    };
    int n = 0;
    for (const Row &row : rows) {
        const std::string path = In("trace-" + std::to_string(++n) + ".log"), out = In("out.txt"),
                          record = In("record.txt");
        fs::remove(other);
        if (!row.make(path)) {
            std::printf("[ skipped  ] %s: not on this system or as this user\n", row.name);
            continue;
        }
        fs::remove(out);
        fs::remove(record);
        const int rc = vtt::spy::RunTraced("trace_inputs", {row.intoFile ? path : "", record}, path, {}, out);
        if (rc != 0) {
            ADD_FAILURE() << row.name << ": the traced program gave " << rc << "\n" << vtt::ReadTextFile(out);
            fs::remove(path);
            continue;
        }
        const std::string output = vtt::ReadTextFile(out);
        std::error_code ec;
        const fs::file_status link = fs::symlink_status(path, ec);
        if (row.intoFile) {
            const std::string text = vtt::ReadTextFile(path);
            EXPECT_EQ(0u, text.rfind(row.before, 0)) << row.name << ": kept what it held\n" << text;
            ExpectCallLines(text, row.name);
            EXPECT_EQ(std::string::npos, text.find('\0')) << row.name << ": cut to its length at exit";
            EXPECT_EQ("thread's line written\n", vtt::ReadTextFile(record)) << row.name;
            EXPECT_EQ(std::string::npos, output.find("vantrell-trace")) << row.name << "\n" << output;
            if (posix && row.before.empty()) {
                EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, link.permissions() & fs::perms::all)
                    << row.name << ": a new trace is the owner's only";
            }
        } else {
            if (fs::is_fifo(link)) {
                // nothing to read back: the trace is on stderr below
            } else if (fs::is_symlink(link)) {
                EXPECT_EQ(row.before, vtt::ReadTextFile(other)) << row.name << ": the file it names";
                EXPECT_EQ(!row.before.empty(), fs::exists(other)) << row.name << ": nothing made where it points";
            } else {
                EXPECT_EQ(row.before, vtt::ReadTextFile(path)) << row.name;
            }
            EXPECT_EQ(1u, Count(output, row.refusal)) << row.name << "\n" << output;
            ExpectCallLines(output, row.name);
        }
        fs::remove(path);
    }
    fs::remove(other);
}

// VANTRELL_TRACE_BYTES: a plain number shows that many bytes, with a junk
// pointer shown as unreadable rather than read; anything else is refused.
TEST_F(SpyTrace, TraceBytesSettingIsAPlainNumberAndNeverCrashesTheProgram) {
    struct Row {
        const char *value;
        bool shown;           // DDGetMID's 8 bytes are in its line
        const char *refusal;  // on stderr, or null
    };
    const Row rows[] = {
        {"8", true, nullptr},
        {"99999", true, nullptr},
        {"-1", false, "VANTRELL_TRACE_BYTES=-1 is not a number of bytes"},
        {"12abc", false, "VANTRELL_TRACE_BYTES=12abc is not a number of bytes"},
        {" 8", false, "is not a number of bytes"},
    };
    int n = 0;
    for (const Row &row : rows) {
        const std::string path = In("bytes-" + std::to_string(++n) + ".log"), out = In("out.txt"),
                          record = In("record.txt");
        fs::remove(out);
        const int rc = vtt::spy::RunTraced("trace_inputs", {"", record}, path,
                                           {std::string("VANTRELL_TRACE_BYTES=") + row.value}, out);
        if (rc != 0) {
            ADD_FAILURE() << row.value << ": the traced program gave " << rc << "\n" << vtt::ReadTextFile(out);
            continue;
        }
        const std::string text = vtt::ReadTextFile(path), output = vtt::ReadTextFile(out);
        ExpectCallLines(text, row.value);
        const std::string mid = LineOf(text, "DDGetMID"), ioctl = LineOf(text, "DDIOControl");
        if (row.shown) {
            EXPECT_NE(std::string::npos, mid.find("{8:")) << row.value << "\n" << mid;
            EXPECT_NE(std::string::npos, ioctl.find("out=0x10{unreadable}")) << row.value << "\n" << ioctl;
        } else {
            EXPECT_EQ(std::string::npos, mid.find('{')) << row.value << "\n" << mid;
        }
        if (row.refusal) {
            EXPECT_EQ(1u, Count(output, row.refusal)) << row.value << "\n" << output;
            EXPECT_EQ(1u, Count(text, row.refusal)) << row.value << "\n" << text;
        } else {
            EXPECT_EQ("", output) << row.value;
        }
    }
}

// A process killed right after its calls returned leaves their lines in the
// file, after what the file held, and ddtool trace reads it without a word.
TEST_F(SpyTrace, AKilledProcessLeavesTheLinesOfTheCallsThatReturned) {
    const std::string path = In("killed.log"), called = In("called.txt"), out = In("out.txt");
    ASSERT_TRUE(vtt::WriteTextFile(path, "# an earlier trace\n"));
    support::Process child = vtt::spy::StartTraced("trace_then_wait", {called}, path, {}, out);
    ASSERT_TRUE(child.Started());
    const bool signalled = vtt::WaitForFile(called, 30000);
    support::Kill(child);
    EXPECT_EQ(support::kKilled, support::WaitExit(child, vtt::kChildTimeoutMs)) << vtt::ReadTextFile(out);
    // It never called DDSysFini. On Windows its library is system32's, whose
    // count is not this folder's.
    if (!support::IsWindowsBuild()) vtt::CountEndedStarts(1);
    ASSERT_TRUE(signalled) << "the helper did not make its calls within 30 s\n" << vtt::ReadTextFile(out);

    const std::string text = vtt::ReadTextFile(path);
    EXPECT_EQ(0u, text.rfind("# an earlier trace\n# vantrell-trace 1 pid=", 0)) << text.substr(0, 200);
    EXPECT_NE(std::string::npos, LineOf(text, "DDGetMID").find(") = DD_OK (0x0000) ")) << text.c_str();
    EXPECT_NE("", LineOf(text, "DDChkSDCard")) << "the other thread's line\n" << text.c_str();

    const std::string ddtool =
        (fs::path(support::ExecutablePath()).parent_path() / (std::string("ddtool") + support::kExeExt)).string();
    const ddt::ToolRun r = ddt::RunTool(ddtool, {"trace", path});
    EXPECT_EQ(0, r.exit) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("unreadable")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("DDGetMID(")) << r.output;
}

} // namespace
