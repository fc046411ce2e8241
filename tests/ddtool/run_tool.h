// Runs a command-line tool as a user would and keeps what it printed.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace ddt {

struct ToolRun {
    int exit = -1;      // -1: did not start, or had to be killed
    std::string output; // stdout and stderr, in the order written
};

// A tool started and not yet waited for; its output goes to `outPath`.
struct RunningTool {
    support::Process proc;
    std::string outPath;
};

// Starts `exe` in the current directory with `args`; `env` ("NAME=VALUE",
// "NAME=" for empty) is added to the tool's environment.
RunningTool StartTool(const std::string &exe, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {});
// Waits for the tool (killing it after the helpers' timeout) and takes what
// it printed.
ToolRun FinishTool(RunningTool &tool);
// StartTool, then FinishTool.
ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {});

// The environment that makes `folder` the tool's temporary folder, with no
// per-session runtime folder (POSIX: TMPDIR, XDG_RUNTIME_DIR empty;
// Windows: TMP and TEMP).
std::vector<std::string> TempFolderEnv(const std::string &folder);
// The environment that makes `folder` the per-session runtime folder; empty
// where there is none (Windows).
std::vector<std::string> RuntimeFolderEnv(const std::string &folder);

} // namespace ddt
