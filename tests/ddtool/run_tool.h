// Runs a command-line tool as a user would and keeps what it printed.
#pragma once

#include <string>
#include <vector>

namespace ddt {

extern const char kExeExt[]; // ".exe" or ""

struct ToolRun {
    int exit = -1;      // -1: did not start, or had to be killed
    std::string output; // stdout and stderr, in the order written
};

// Runs `exe` in the current directory with `args`; `env` ("NAME=VALUE"), if
// given, is added to the tool's environment.
ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::string &env = {});

} // namespace ddt
