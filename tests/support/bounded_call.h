// A call that can only end if the library takes something over from a
// process that has ended (a spin lock left by a dead holder): without that
// take-over it never returns. Run through RunBounded, such a call fails
// after `limitMs` with a message naming what was not taken over, instead of
// holding the program until the test runner's time-out:
//
//   RunBounded(20000, "a spin lock left by a killed holder was not taken over",
//              [&] { EXPECT_DD(DD_OK, DDLockDrive(h)); });
//
// The call runs on a thread of its own. One still running at the limit is
// stuck inside the library for good, and every later call would queue
// behind it: the failure is reported (to GoogleTest when a test is running,
// and to stderr) and the program ends at once with exit code 1.
#pragma once

#include <cstdint>
#include <functional>

namespace vtt {

// Well above what any such call takes when it works (one semaphore time-out
// of 10 s at most), and far below the runner's time-out.
constexpr uint32_t kTakeOverLimitMs = 30000;

void RunBounded(uint32_t limitMs, const char *notTakenOver, const std::function<void()> &call);

} // namespace vtt
