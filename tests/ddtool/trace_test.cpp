// ddtool trace on the inputs a trace file can hold: every line is counted
// (as a call or as unreadable, and reported), the JSON always parses, a
// line has a length bound and a read error is an error.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper_process.h"
#include "plugin_dirs.h"
#include "run_tool.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader = "# vantrell-trace 1 pid=7 start_unix_us=1000 program=/p\n";

std::string Exe() {
    return (fs::path(support::ExecutablePath()).parent_path() / (std::string("ddtool") + support::kExeExt)).string();
}

// The JSON document ddtool printed: its one line that starts with '{'.
nlohmann::json Document(const std::string &output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return nlohmann::json::parse(line, nullptr, false);
        }
    return nlohmann::json::value_t::discarded;
}

TEST(DdtoolTrace, EveryLineIsCountedAndTheJsonAlwaysParses) {
    vtt::PluginDirs dirs;
    ASSERT_TRUE(dirs.Ok());
    struct Row {
        const char *name;
        std::string content; // the trace file's, after kHeader
        uint64_t calls, unreadable;
        std::vector<std::string> statuses; // of the calls in order
        const char *reported;              // on stderr, or null
    };
    const std::vector<Row> rows = {
        {"statuses with their numbers",
         "10 7 7 DDSysInit() = DD_OK (0x0000) 5.0us\n"
         "20 7 7 DDFini(h=50) = DD_ERR_BAD_HANDLE (0x1102) 0.5us\n"
         "30 7 7 DDGetResponse(buf=0x10, h=1) = 0x200C 1.0us\n",
         3, 0, {"DD_OK", "DD_ERR_BAD_HANDLE", "0x200C"}, nullptr},
        {"an older spy's plug-in code without its number",
         "10 7 7 DDGetResponse(buf=0x10, h=1) = (the plug-in's own code) 1.0us\n"
         "20 7 7 DDSysInit() = DD_OK 5.0us\n",
         2, 0, {"(the plug-in's own code)", "DD_OK"}, nullptr},
        {"nan and inf durations",
         "10 7 7 DDSysInit() = DD_OK nanus\n20 7 7 DDSysInit() = DD_OK infus\n30 7 7 DDSysInit() = DD_OK 1e999us\n",
         0, 3, {}, "3 of 4 lines unreadable"},
        {"bytes that are not UTF-8 and control bytes",
         "10 7 7 DDSysInit(\xff\xfe\x80\x01\x1b) = DD_OK 1.0us\n", 1, 0, {"DD_OK"}, nullptr},
        {"a half-written line and a line of junk",
         "10 7 7 DDSysInit() = DD_OK 1.0us\nhalf a li\n\x01\x02\x03\n", 1, 2, {"DD_OK"}, "2 of 4 lines unreadable"},
        {"a line longer than the bound, then a call",
         std::string(1 << 20, 'x') + "\n10 7 7 DDSysInit() = DD_OK 1.0us\n", 1, 1, {"DD_OK"},
         "longer than 65536 bytes"},
        // A mapped trace of a killed process: its lines, then zeros; the line
        // being copied at the kill is torn on either side of the zeros.
        {"a killed process's zero-filled tail after a torn line",
         "10 7 7 DDSysInit() = DD_OK 1.0us\n20 7 7 DDIn" + std::string(100000, '\0'), 1, 0, {"DD_OK"}, nullptr},
        {"a torn line's end after zeros, then whole lines",
         "10 7 7 DDSysInit() = DD_OK 1.0us\n" + std::string(30, '\0') + "x) = DD_OK 2.0us\n" +
             "30 7 8 DDFini(h=50) = DD_ERR_BAD_HANDLE (0x1102) 0.5us\n" + std::string(70000, '\0'),
         2, 0, {"DD_OK", "DD_ERR_BAD_HANDLE"}, nullptr},
        {"zeros between two processes' parts of one file",
         "10 7 7 DDSysInit() = DD_OK 1.0us\n" + std::string(70000, '\0') +
             "# vantrell-trace 1 pid=8 start_unix_us=2000 program=/q\n20 8 8 DDSysInit() = 0x200C 1.0us\n",
         2, 0, {"DD_OK", "0x200C"}, nullptr},
        {"a status that is neither name nor number",
         "10 7 7 DDSysInit() = DD_NOT_A_NAME 1.0us\n10 7 7 DDSysInit() = DD_OK (0x1082) 1.0us\n", 0, 2, {},
         "no status that can be read"},
    };
    for (const Row &row : rows) {
        const std::string path = dirs.Scratch() + support::kSep + "t.log";
        std::ofstream(path, std::ios::binary) << kHeader << row.content;
        const ddt::ToolRun r = ddt::RunTool(Exe(), {"trace", path, "--json"});
        EXPECT_EQ(0, r.exit) << row.name << "\n" << r.output;
        const nlohmann::json doc = Document(r.output);
        if (doc.is_discarded()) {
            ADD_FAILURE() << row.name << ": not JSON\n" << r.output;
            continue;
        }
        EXPECT_EQ(row.calls, doc.value("calls", nlohmann::json::array()).size()) << row.name << "\n" << r.output;
        EXPECT_EQ(row.unreadable, doc.value("unreadable_lines", uint64_t{99})) << row.name << "\n" << r.output;
        std::vector<std::string> statuses;
        for (const auto &c : doc.value("calls", nlohmann::json::array())) statuses.push_back(c.value("status", ""));
        EXPECT_EQ(row.statuses, statuses) << row.name;
        if (row.reported) {
            EXPECT_NE(std::string::npos, r.output.find(row.reported)) << row.name << "\n" << r.output;
        }
        // The text form counts the same calls.
        const ddt::ToolRun text = ddt::RunTool(Exe(), {"trace", path});
        EXPECT_EQ(0, text.exit) << row.name;
        if (!row.statuses.empty()) {
            EXPECT_NE(std::string::npos, text.output.find(") = " + row.statuses.front() + "  "))
                << row.name << "\n" << text.output;
        }
    }
}

// A file that cannot be read to its end is an error, not a short trace.
TEST(DdtoolTrace, AFileThatCannotBeReadIsAnError) {
    vtt::PluginDirs dirs;
    ASSERT_TRUE(dirs.Ok());
    const std::string folder = dirs.Scratch() + support::kSep + "a-folder";
    fs::create_directories(folder);
    for (const std::string &args : {std::string(""), std::string("--json")}) {
        std::vector<std::string> argv{"trace", folder};
        if (!args.empty()) argv.push_back(args);
        const ddt::ToolRun r = ddt::RunTool(Exe(), argv);
        EXPECT_EQ(3, r.exit) << args << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find("a-folder")) << r.output;
        if (!args.empty()) {
            EXPECT_FALSE(Document(r.output).is_discarded()) << r.output;
        }
    }
}


size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two processes, one with two threads; DD_OK, a library code, a plug-in's
// own, a lock taken and given back, and a refusal in the other process.
const std::string kTwoProcesses =
    "# vantrell-trace 1 pid=7 start_unix_us=1000 program=/bin/first\n"
    "10 7 7 DDSysInit() = DD_OK (0x0000) 5.0us\n"
    "20 7 7 DDInit(cell=0x10->1, drive=2) = DD_OK (0x0000) 4.0us\n"
    "30 7 7 DDLockDrive(h=1) = DD_OK (0x0000) 2.0us\n"
    "40 7 8 DDSecureRead(buf=0x1, block=0, len=512, h=1) = DD_OK (0x0000) 20.0us\n"
    "45 7 8 DDGetResponse(buf=0x10, h=1) = 0x200C 1.0us\n"
    "90 7 7 DDUnlockDrive(h=1) = DD_OK (0x0000) 2.0us\n"
    "# vantrell-trace 1 pid=9 start_unix_us=1000 program=/bin/second\n"
    "15 9 9 DDInit(cell=0x10->1, drive=2) = DD_OK (0x0000) 3.0us\n"
    "50 9 9 DDSecureRead(buf=0x1, block=0, len=512, h=1) = DD_ERR_LOCKED_BY_OTHER (0x1008) 1.5us\n"
    "60 9 9 DDFini(h=50) = DD_ERR_BAD_HANDLE (0x1102) 0.5us\n";

class DdtoolTracePage : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dirs_.Ok()); }
    std::string Write(const std::string &name, const std::string &content) {
        const std::string path = dirs_.Scratch() + support::kSep + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The page for `args` (trace files and options), on stdout.
    std::string Page(std::vector<std::string> args) {
        args.insert(args.begin(), "trace");
        args.push_back("--html");
        const ddt::ToolRun r = ddt::RunTool(Exe(), args);
        EXPECT_EQ(0, r.exit) << r.output;
        return r.output;
    }
    vtt::PluginDirs dirs_;
};

TEST_F(DdtoolTracePage, LanesBarsLockSpansAndTheSummaryOfJson) {
    const std::string trace = Write("two.log", kTwoProcesses);
    const std::string page = Page({trace});
    EXPECT_EQ(0u, page.find("<!DOCTYPE html>")) << page.substr(0, 200);
    // A lane per process and thread, named by program and pid.
    EXPECT_EQ(3u, Count(page, "class=\"lanelabel\"")) << page;
    EXPECT_NE(std::string::npos, page.find("/bin/first pid 7 tid 8<title>")) << page;
    EXPECT_NE(std::string::npos, page.find("/bin/second pid 9 tid 9<title>")) << page;
    // A bar per call, by outcome.
    EXPECT_EQ(9u, Count(page, "<rect id=\"c"));
    EXPECT_EQ(6u, Count(page, "class=\"bar ok\""));
    EXPECT_EQ(2u, Count(page, "class=\"bar lib")); // the refusal and the bad handle
    EXPECT_EQ(1u, Count(page, "class=\"bar plugin\""));
    // The lock from DDLockDrive (call 3 on the merged clock) to DDUnlockDrive
    // (call 8), and the refused read (call 6) marked.
    EXPECT_EQ(1u, Count(page, "class=\"lockrow\" data-drive=\"2\" data-pid=\"7\" data-from-call=\"c3\" "
                              "data-to-call=\"c8\"")) << page;
    EXPECT_EQ(1u, Count(page, "class=\"refusal\" data-call=\"c6\"")) << page;
    EXPECT_EQ(1u, Count(page, "<rect id=\"c6\" class=\"bar lib refused\"")) << page;
    // Nothing left out, nothing fetched.
    EXPECT_EQ(std::string::npos, page.find("Left out")) << page;
    EXPECT_EQ(std::string::npos, page.find("src=")) << page;
    EXPECT_EQ(std::string::npos, page.find("href=")) << page;

    // The summary table holds --json's numbers, row by row.
    const ddt::ToolRun json = ddt::RunTool(Exe(), {"trace", trace, "--json"});
    const nlohmann::json doc = Document(json.output);
    ASSERT_FALSE(doc.is_discarded()) << json.output;
    const std::regex row("<tr><td>([A-Za-z]+)</td><td>([0-9]+)</td><td>([0-9]+)</td><td>([0-9.]+)</td><td>([0-9.]+)"
                         "</td><td>([0-9.]+)</td>");
    std::vector<nlohmann::json> rows;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
        rows.push_back({{"function", (*it)[1]}, {"calls", std::stoull((*it)[2])}, {"errors", std::stoull((*it)[3])},
                        {"total_us", std::stod((*it)[4])}, {"mean_us", std::stod((*it)[5])},
                        {"max_us", std::stod((*it)[6])}});
    ASSERT_EQ(doc["summary"].size(), rows.size()) << page;
    for (size_t i = 0; i < rows.size(); ++i)
        for (const char *key : {"function", "calls", "errors", "total_us", "mean_us", "max_us"}) {
            EXPECT_EQ(doc["summary"][i][key], rows[i][key]) << key << " of " << rows[i]["function"];
        }
}

// Program names, file names and arguments are text on the page, never
// markup: the only script is the page's own.
TEST_F(DdtoolTracePage, WhatATraceHoldsIsEscaped) {
    const std::string evil = "<script>alert(1)</script>&\"'<img src=x onerror=alert(2)>";
    // Windows file names cannot hold < > or ".
    const std::string trace = Write("t&'.log", "# vantrell-trace 1 pid=7 start_unix_us=1000 program=/bin/" + evil +
                                                   "\n10 7 7 DDSysInit(" + evil + ") = DD_OK (0x0000) 5.0us\n");
    const std::string page = Page({trace});
    EXPECT_EQ(1u, Count(page, "<script")) << page;
    EXPECT_EQ(0u, Count(page, "<img")) << page;
    EXPECT_EQ(0u, Count(page, "\"'")) << page;
    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;&lt;img src=x onerror=alert(2)&gt;";
    EXPECT_EQ(2u, Count(page, escaped)) << "the program (in full in its lane's title) and the arguments\n" << page;
    EXPECT_EQ(1u, Count(page, "t&amp;&#39;.log")) << page;
}

// Above the bound the rest is left out and the page says so; --from and
// --to draw a range; the summary always counts every call.
TEST_F(DdtoolTracePage, LargeTracesAndRanges) {
    std::string lines = kHeader;
    for (int i = 0; i < 20050; ++i) lines += std::to_string(10 * i) + " 7 7 DDChkSDCard(drive=1, arg=0x0) = DD_OK (0x0000) 1.0us\n";
    const std::string trace = Write("big.log", lines);
    struct Row {
        std::vector<std::string> args;
        size_t bars;
        const char *note; // what the page says it left out
    };
    const std::vector<Row> rows = {
        {{trace}, 20000, "Left out: 50 calls from +200 ms on"},
        {{trace, "--from", "1000", "--to", "1995"}, 100, "Left out: 19950 calls outside that range"},
        {{trace, "--to", "995"}, 100, "Left out: 19950 calls outside that range"},
    };
    for (const Row &row : rows) {
        const std::string page = Page(row.args);
        EXPECT_EQ(row.bars, Count(page, "<rect id=\"c")) << row.args.size();
        EXPECT_NE(std::string::npos, page.find(row.note)) << row.note;
        EXPECT_NE(std::string::npos, page.find("<td>DDChkSDCard</td><td>20050</td>")) << row.note;
    }
    // A range only with --html, and not backwards.
    EXPECT_EQ(2, ddt::RunTool(Exe(), {"trace", trace, "--from", "10"}).exit);
    EXPECT_EQ(2, ddt::RunTool(Exe(), {"trace", trace, "--html", "--from", "10", "--to", "5"}).exit);
}

// --html=OUT replaces OUT whole, keeping its permissions.
TEST_F(DdtoolTracePage, ThePageReplacesAnOutputFileKeepingItsMode) {
    const std::string trace = Write("two.log", kTwoProcesses);
    const std::string out = Write("page.html", "old page");
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::perms before = fs::status(out).permissions();
    const ddt::ToolRun r = ddt::RunTool(Exe(), {"trace", trace, "--html=" + out});
    ASSERT_EQ(0, r.exit) << r.output;
    const std::string text = vtt::ReadTextFile(out);
    EXPECT_EQ(0u, text.find("<!DOCTYPE html>"));
    EXPECT_NE(std::string::npos, text.find("</html>"));
    EXPECT_EQ(before, fs::status(out).permissions());
}

} // namespace
