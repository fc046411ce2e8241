// The case guard: a GoogleTest event listener, which runs after each case's
// TearDown.
#include "shared_count_guard.h"

#include <gtest/gtest.h>

#include "shared_view.h"

namespace vtt {
namespace {

// Belongs to the current case: OnTestStart clears it and OnTestEnd adds it to the expected count.
// g_stop, in contrast, is never cleared once it is set.
uint32_t g_endedStarts = 0;
bool g_stop = false;

class CaseGuard : public ::testing::EmptyTestEventListener {
public:
    explicit CaseGuard(bool checkCount) : checkCount_(checkCount) {}

private:
    // The count is compared only after an earlier case has recorded one. The first case takes
    // whatever count it finds as its base, so starts left over from before this run do not fail
    // it.
    void OnTestStart(const ::testing::TestInfo &test) override {
        g_endedStarts = 0;
        if (!checkCount_) return;
        const SharedView view;
        if (!view.Found()) return;
        start_ = view.SysInitCount();
        if (haveLast_ && start_ != last_)
            Stop(test, "at the start of", start_, last_, "what the case before it left");
    }
    void OnTestEnd(const ::testing::TestInfo &test) override {
        // Comes before the checkCount_ test, so that StopRunAfterThisCase also works in programs
        // that do not check the count.
        if (g_stop) GTEST_FLAG_SET(fail_fast, true);
        if (!checkCount_) return;
        const SharedView view;
        if (!view.Found()) return;
        // If the count was 2 at the start and the case reported one killed process, 3 is expected;
        // 2 or 4 would stop the run.
        const uint32_t end = view.SysInitCount(), expected = start_ + g_endedStarts;
        haveLast_ = true;
        last_ = end;
        if (end != expected)
            Stop(test, "at the end of", end, expected,
                 std::to_string(start_) + " at its start, plus " + std::to_string(g_endedStarts) +
                     " process(es) it left ended while started");
    }

    // A failure of the current case, and no case after it runs.
    static void Stop(const ::testing::TestInfo &test, const char *when, uint32_t count, uint32_t expected,
                     const std::string &why) {
        ADD_FAILURE() << "SysInitCount is " << count << " " << when << " " << test.test_suite_name() << "."
                      << test.name() << ", expected " << expected << " (" << why
                      << "): a start or stop was lost or counted twice, or a process of this folder is "
                         "still starting or stopping. The run stops here: later cases would compare "
                         "against a wrong count.";
        GTEST_FLAG_SET(fail_fast, true);
    }

    const bool checkCount_;
    // Tells a recorded count of 0 from no record at all.
    bool haveLast_ = false;
    uint32_t start_ = 0, last_ = 0;
};

} // namespace

// GoogleTest takes ownership of the listener and deletes it. End events reach listeners in reverse
// order, so this one, appended last, can still add a failure before the default printer reports
// the case's result. It has to be called before RUN_ALL_TESTS.
void InstallCaseGuard(bool checkCount) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseGuard(checkCount));
}

void StopRunAfterThisCase() { g_stop = true; }

void CountEndedStarts(uint32_t n) { g_endedStarts += n; }

} // namespace vtt
