// Starting this test program again as a helper with the call-trace spy in
// place: natively with LD_PRELOAD, under Windows as the copy of the program
// that the build puts beside the spy's vantrell.dll. One file per platform
// (spy_launch_posix.cpp, spy_launch_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace vtt::spy {

// Runs helper `helper` with the spy, VANTRELL_TRACE set to `trace`, and
// waits: its exit code, or -1.
int RunTraced(const std::string &helper, const std::vector<std::string> &args,
              const std::string &trace);

} // namespace vtt::spy
