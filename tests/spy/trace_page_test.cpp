// The timeline page of a real run: two traced processes contend for drive
// 1 (the first holds its lock while the second is refused), ddtool trace
// --html draws them, and the page keeps a bar per call and the lock span
// between the holder's DDLockDrive and DDUnlockDrive. The page, the same
// trace as --json and the trace files stay in <build>/test-output/trace-page
// for the browser check (tests/ddtool/check_page_in_browser.py).
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper_process.h"
#include "plugin_dirs.h"
#include "run_tool.h"
#include "sdsim_card.h"
#include "spy_launch.h"
#include "vantrell.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Refused while the other process holds the lock: the lock itself, and a
// read of the card.
VTT_HELPER(page_refused) {
    uint32_t h = 0;
    uint8_t block[512];
    if (DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) return 20;
    // The plug-in's own lock refuses it too, which outranks the library's answer.
    const DDStatus lock = DDLockDrive(h);
    if (lock != DD_ERR_ALREADY_LOCKED && lock != DD_ERR_DRIVER_LOCK) return 21;
    if (DDSecureRead(P(block), 0, sizeof block, h) != DD_ERR_LOCKED_BY_OTHER) return 22;
    DDFini(h);
    DDSysFini();
    return 0;
}

// Takes the lock, runs the refused process (traced into args[0]) while it
// holds it, reads, and lets go.
VTT_HELPER(page_holder) {
    uint32_t h = 0;
    uint8_t block[512];
    if (DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK) return 10;
    if (DDLockDrive(h) != DD_OK) return 11;
    const int other = vtt::spy::RunTraced("page_refused", {}, args.at(0));
    if (other != 0) return other > 0 && other < 100 ? other : 12;
    if (DDSecureRead(P(block), 0, sizeof block, h) != DD_OK) return 13;
    if (DDUnlockDrive(h) != DD_OK) return 14;
    DDFini(h);
    DDSysFini();
    return 0;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TracePage, TwoProcessesContendingForADrive) {
    vtt::PluginDirs dirs;
    ASSERT_TRUE(dirs.Ok());
    ASSERT_TRUE(vtt::spy::LaySdsimCard(dirs));
    const fs::path self(support::ExecutablePath());
    const fs::path out = fs::path(vtt::BuildDir()) / "test-output" / "trace-page";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);
    ASSERT_FALSE(ec) << out << ": " << ec.message();
    const std::string holderTrace = (out / "holder.log").string(), refusedTrace = (out / "refused.log").string();
    ASSERT_EQ(0, vtt::spy::RunTraced("page_holder", {refusedTrace}, holderTrace));

    const std::string ddtool = (self.parent_path() / (std::string("ddtool") + support::kExeExt)).string();
    const std::string page = (out / "page.html").string();
    const ddt::ToolRun html = ddt::RunTool(ddtool, {"trace", holderTrace, refusedTrace, "--html=" + page});
    ASSERT_EQ(0, html.exit) << html.output;
    const ddt::ToolRun json = ddt::RunTool(ddtool, {"trace", holderTrace, refusedTrace, "--json"});
    ASSERT_EQ(0, json.exit) << json.output;
    const size_t brace = json.output.find('{');
    ASSERT_NE(std::string::npos, brace) << json.output;
    ASSERT_TRUE(vtt::WriteTextFile((out / "trace.json").string(), json.output.substr(brace)));
    const nlohmann::json doc = nlohmann::json::parse(json.output.substr(brace), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.output;

    const std::string text = vtt::ReadTextFile(page);
    const auto &calls = doc["calls"];
    EXPECT_EQ(calls.size(), Count(text, "<rect id=\"c")) << "a bar per call";
    EXPECT_EQ(2u, Count(text, "class=\"lanelabel\"")) << "a lane per process (one thread each)";
    // The holder's span: from its DDLockDrive to its DDUnlockDrive.
    size_t lockAt = SIZE_MAX, unlockAt = SIZE_MAX;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]["function"] == "DDLockDrive" && calls[i]["status"] == "DD_OK") lockAt = i;
        if (calls[i]["function"] == "DDUnlockDrive" && calls[i]["status"] == "DD_OK") unlockAt = i;
    }
    ASSERT_NE(SIZE_MAX, lockAt);
    ASSERT_NE(SIZE_MAX, unlockAt);
    const std::string span = "data-drive=\"1\" data-pid=\"" + calls[lockAt]["pid"].dump() + "\" data-from-call=\"c" +
                             std::to_string(lockAt) + "\" data-to-call=\"c" + std::to_string(unlockAt) + "\"";
    EXPECT_EQ(1u, Count(text, span)) << span;
    EXPECT_EQ(2u, Count(text, "class=\"refusal\"")) << "the refused lock and read are marked";
}

} // namespace
