// Starting this test program again as a helper with the call-trace spy in
// place: natively with LD_PRELOAD, under Windows as the copy of the program
// that the build puts beside the spy's vantrell.dll. One file per platform
// (spy_launch_posix.cpp, spy_launch_win32.cpp).
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace vtt::spy {

// Runs helper `helper` with the spy, VANTRELL_TRACE set to `trace` and
// `env` ("NAME=VALUE") added, its output into `outputFile` (empty: this
// process's own), and waits: its exit code, or -1.
int RunTraced(const std::string &helper, const std::vector<std::string> &args,
              const std::string &trace, const std::vector<std::string> &env = {},
              const std::string &outputFile = {});
// The same, not waited for.
support::Process StartTraced(const std::string &helper, const std::vector<std::string> &args,
                             const std::string &trace, const std::vector<std::string> &env = {},
                             const std::string &outputFile = {});

} // namespace vtt::spy

namespace vtt::spy {

// A FIFO at `path`; false where the system has none.
bool MakeFifo(const std::string &path);
// Gives `path` to another user; false when this process may not (not root,
// or no such notion).
bool GiveToAnotherUser(const std::string &path);

} // namespace vtt::spy
