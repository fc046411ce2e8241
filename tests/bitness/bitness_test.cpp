// One process of each bitness on one machine. The 32-bit and the 64-bit DLL
// are two files with two lock tables, so while processes of one bitness are
// started, DDSysInit in the other answers DD_ERR_SYSTEM and changes nothing;
// a process that ends, killed included, stops counting at once; two starts
// of the two bitnesses at one moment cannot both succeed. This program runs
// as the 64-bit side; the 32-bit side is the 32-bit build of this same
// program (VTT_PEER_PROGRAM), whose helpers below run in either bitness.
#include <optional>
#include <string>

#include "call_thread.h"
#include "helper_process.h"
#include "library_fixture.h"
#include "run_tool.h"
#include "shared_count_guard.h"
#include "shared_view.h"
#include "support/files.h"
#include "support/process.h"

namespace vtt {
namespace {

constexpr uint32_t kDrive = 4;

// Starts the library (parked at `point` first, unless it is "-"), writes the
// start's status and its pid (a line each), waits for `end`, and stops again if started.
// args: point, parked file, go file, result file, end file.
VTT_HELPER(start_and_wait) {
    if (args.size() != 5) return 100;
    const std::string &point = args[0];
    DDStatus result;
    if (point == "-") {
        result = DDSysInit();
    } else {
        CallThread start([] { return DDSysInit(); }, point.c_str());
        if (!start.Parked()) return 101;
        if (!WriteTextFile(args[1], "parked") || !WaitForFile(args[2])) return 102;
        result = start.Result();
    }
    if (!WriteTextFile(args[3], StatusName(result) + "\n" + std::to_string(support::ProcessId()))) return 103;
    if (!WaitForFile(args[4])) return 104;
    return result == DD_OK && DDSysFini() != DD_OK ? 105 : 0;
}

// One helper process, of either bitness, and the files it talks through.
class Side {
public:
    Side(const std::string &program, const std::string &dir, const std::string &name, const char *point = "-")
        : base_(dir + support::kSep + name + "-") {
        child_.emplace(program, "start_and_wait",
                       std::vector<std::string>{point, File("parked"), File("go"), File("result"), File("end")});
    }
    ~Side() { End(); }
    bool Parked() { return WaitForFile(File("parked"), 30000); }
    void Go() { WriteTextFile(File("go"), ""); }
    // The start's status name; empty when none came within `ms`.
    std::string Result(uint32_t ms = 30000) {
        if (!WaitForFile(File("result"), ms)) return {};
        const std::string text = ReadTextFile(File("result"));
        return text.substr(0, text.find('\n'));
    }
    std::string Pid() {
        const std::string text = ReadTextFile(File("result"));
        return text.substr(text.find('\n') + 1);
    }
    int End() {
        if (!child_) return 0;
        WriteTextFile(File("end"), "");
        const int code = child_->Wait();
        child_.reset();
        return code;
    }
    void Kill() {
        child_->Kill();
        child_->Wait();
        child_.reset();
    }

private:
    std::string File(const std::string &what) const { return base_ + what; }
    std::string base_;
    std::optional<Child> child_;
};

// The cases run in the 64-bit tree that knows its 32-bit peer; elsewhere
// the program only serves as the peer's helper.
#if defined(VTT_PEER_PROGRAM)
const std::string kPeer = VTT_PEER_PROGRAM;

class Bitness : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        p = TestPlugin(dirs.AddCurrent("full", "SDp"));
        ASSERT_TRUE(p.Loaded());
        p.ServeDrives({kDrive});
        ASSERT_TRUE(shared.Found());
    }
    // The refused start changed nothing in this process.
    void ExpectRefused(const char *why) {
        const uint32_t count = shared.SysInitCount(), loads = p.Calls(tp::kDDSysInit);
        EXPECT_DD(DD_ERR_SYSTEM, DDSysInit()) << why;
        EXPECT_EQ(loads, p.Calls(tp::kDDSysInit)) << "a refused start loaded the plug-ins";
        EXPECT_EQ(count, shared.SysInitCount()) << "a refused start raised the count";
        EXPECT_DD(DD_ERR_NOT_INIT, DDSysFini()) << "a refused start left the process started";
    }
    // ddtool's `command` names the reason and each listed process.
    static void ExpectToolNames(const std::string &tool, const char *command, const std::string &bits,
                                const std::vector<std::string> &pids) {
        const ddt::ToolRun r = ddt::RunTool(tool, {command});
        SCOPED_TRACE(std::string("ddtool ") + command + ":\n" + r.output);
        EXPECT_NE(std::string::npos, r.output.find(bits + "-bit process")) << "the reason";
        EXPECT_NE(std::string::npos, r.output.find("DD_ERR_SYSTEM"));
        for (const std::string &pid : pids)
            EXPECT_NE(std::string::npos, r.output.find("pid " + pid + "  vantrell_bitness_test.exe (" + bits + "-bit)"))
                << "pid " << pid;
    }
    std::string Dir() const { return dirs.Scratch(); }

    TestPlugin p;
    SharedView shared;
};

const std::string kTool64 = BuildDir() + support::kSep + "bin" + support::kSep + "ddtool" + support::kExeExt;
const std::string kTool32 = VTT_PEER_DDTOOL;

TEST_F(Bitness, EachIsRefusedWhileTheOtherIsStartedAndStartsOnceItsLastProcessEnds) {
    // 32-bit processes started: this 64-bit one is refused until the last
    // of them is killed.
    {
        Side first(kPeer, Dir(), "first"), second(kPeer, Dir(), "second");
        ASSERT_EQ(StatusName(DD_OK), first.Result()) << "a 32-bit start with no 64-bit process started";
        ASSERT_EQ(StatusName(DD_OK), second.Result());
        ExpectRefused("a 64-bit start beside two started 32-bit processes");
        ExpectToolNames(kTool64, "locks", "32", {first.Pid(), second.Pid()});
        ExpectToolNames(kTool64, "plugins", "32", {first.Pid(), second.Pid()});
        first.Kill();
        ExpectRefused("a 64-bit start beside one started 32-bit process left");
        second.Kill();
    }
    ASSERT_DD(DD_OK, DDSysInit()) << "the 64-bit start once the last 32-bit process was killed";
    EXPECT_EQ(1u, p.Calls(tp::kDDSysInit));

    // This 64-bit process and a 64-bit helper started: a 32-bit process is
    // refused until both have ended, the helper killed.
    Side helper(support::ExecutablePath(), Dir(), "helper64");
    ASSERT_EQ(StatusName(DD_OK), helper.Result());
    {
        Side refused(kPeer, Dir(), "refused");
        EXPECT_EQ(StatusName(DD_ERR_SYSTEM), refused.Result()) << "a 32-bit start beside started 64-bit processes";
        EXPECT_EQ(0, refused.End());
    }
    ExpectToolNames(kTool32, "locks", "64", {std::to_string(support::ProcessId()), helper.Pid()});
    ASSERT_DD(DD_OK, DDSysFini());
    {
        Side refused(kPeer, Dir(), "refused-again");
        EXPECT_EQ(StatusName(DD_ERR_SYSTEM), refused.Result()) << "a 32-bit start beside the started 64-bit helper";
    }
    helper.Kill();
    CountEndedStarts(1);
    Side started(kPeer, Dir(), "started");
    EXPECT_EQ(StatusName(DD_OK), started.Result()) << "the 32-bit start once the last 64-bit process was killed";
    EXPECT_EQ(0, started.End());
}

// A start tests the list of started processes and adds itself under one
// guard: parked between the two, it keeps a start of the other bitness
// waiting, which then finds it listed. Both orders.
TEST_F(Bitness, TwoStartsOfTheTwoBitnessesAtOneMomentCannotBothSucceed) {
    {
        CallThread mine([] { return DDSysInit(); }, "sysinit_bitness_checked");
        ASSERT_TRUE(mine.Parked()) << "this start did not park between its test and its listing";
        Side other(kPeer, Dir(), "late32");
        other.Result(1000); // it gets through now (a fault) or waits for this start
        EXPECT_DD(DD_OK, mine.Result()) << "the 64-bit start, let go";
        EXPECT_EQ(StatusName(DD_ERR_SYSTEM), other.Result()) << "the 32-bit start beside it";
        EXPECT_EQ(0, other.End());
        ASSERT_DD(DD_OK, DDSysFini());
    }
    {
        Side other(kPeer, Dir(), "early32", "sysinit_bitness_checked");
        ASSERT_TRUE(other.Parked()) << "the 32-bit start did not park between its test and its listing";
        const uint32_t loads = p.Calls(tp::kDDSysInit);
        CallThread mine([] { return DDSysInit(); });
        mine.Finished(1000);
        other.Go();
        EXPECT_EQ(StatusName(DD_OK), other.Result()) << "the 32-bit start, let go";
        EXPECT_DD(DD_ERR_SYSTEM, mine.Result()) << "the 64-bit start beside it";
        EXPECT_EQ(loads, p.Calls(tp::kDDSysInit)) << "the refused start loaded the plug-ins";
        EXPECT_EQ(0, other.End());
    }
}

// A start killed while it holds the list's guard, between its test and its
// listing, leaves neither the guard nor an entry behind.
TEST_F(Bitness, StartKilledHoldingTheGuardLeavesItToTheNext) {
    Side other(kPeer, Dir(), "killed32", "sysinit_bitness_checked");
    ASSERT_TRUE(other.Parked()) << "the 32-bit start did not park between its test and its listing";
    other.Kill();
    // A guard that outlived its holder would answer DD_ERR_BUSY after 10 s.
    EXPECT_DD(DD_OK, DDSysInit()) << "the start after the guard's holder was killed";
}

#endif

} // namespace
} // namespace vtt
