// Second processes for tests. A test that needs one starts its own test
// program again with the name of a helper, so the same case runs natively
// and under Wine (no fork). Define a helper next to the test that uses it:
//
//   VTT_HELPER(hold_lock) {            // args: std::vector<std::string>
//       ...                            // runs in the child
//       return 0;                      // the child's exit code
//   }
//   TEST(...) { EXPECT_EQ(0, vtt::RunHelper("hold_lock", {"4"})); }
//
// The child starts in the parent's current directory. Results travel back as
// the exit code (0 to 125 are safe on both platforms) or through a small file
// (WriteTextFile / ReadTextFile); a file also serves as a signal between the
// two (WaitForFile). The stress programs, whose many children run at once,
// share a mapped block instead (tests/fault/support/child_report.h); a
// program without GoogleTest calls RunHelperFromCommandLine itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace vtt {

using HelperFn = int (*)(const std::vector<std::string> &args);

struct HelperRegistration {
    HelperRegistration(const char *name, HelperFn fn);
};

#define VTT_HELPER(name)                                                             \
    static int vtt_helper_##name(const std::vector<std::string> &args);             \
    static const ::vtt::HelperRegistration vtt_helper_reg_##name(#name, vtt_helper_##name); \
    static int vtt_helper_##name([[maybe_unused]] const std::vector<std::string> &args)

// How long a test waits for a child before it kills it and fails.
constexpr uint32_t kChildTimeoutMs = 60000;

// A running helper; the destructor kills one that was not waited for.
class Child {
public:
    Child(const std::string &helper, const std::vector<std::string> &args);
    // The helper as another build of this program runs it (the other
    // bitness's, say).
    Child(const std::string &program, const std::string &helper, const std::vector<std::string> &args);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool Started() const { return proc_.Started(); }
    // The exit code; support::kTimedOut (-1) if the child did not start or
    // had to be killed after timeoutMs, support::kKilled after Kill().
    int Wait(uint32_t timeoutMs = kChildTimeoutMs);
    // Ends the child at once (no clean-up in it); Wait() still reaps it.
    void Kill() { support::Kill(proc_); }
    // Whether the child has ended, without reaping it.
    bool Ended() const { return support::Ended(proc_); }

private:
    support::Process proc_;
};

// Starts the helper and waits for it: its exit code, or -1.
int RunHelper(const std::string &helper, const std::vector<std::string> &args = {});

// The helper dispatch for main(): runs the helper named on the command line
// and returns its exit code, or -1 when this is not a helper invocation.
int RunHelperFromCommandLine(int argc, char **argv);

// ---- Small files as a channel between processes ---------------------------
bool WriteTextFile(const std::string &path, const std::string &text);
std::string ReadTextFile(const std::string &path);
// Polls until `path` exists; false after timeoutMs.
bool WaitForFile(const std::string &path, uint32_t timeoutMs = kChildTimeoutMs);

} // namespace vtt
