// ddtool trace on the inputs a trace file can hold: every line is counted
// (as a call or as unreadable, and reported), the JSON always parses, a
// line has a length bound and a read error is an error.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
         std::string(1 << 20, '\0') + "\n10 7 7 DDSysInit() = DD_OK 1.0us\n", 1, 1, {"DD_OK"},
         "longer than 65536 bytes"},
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

} // namespace
