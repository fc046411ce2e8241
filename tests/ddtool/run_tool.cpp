// RunTool: the tool started with stdout and stderr sent to one file.
#include "run_tool.h"

#include <filesystem>

#include "helper_process.h"
#include "support/process.h"

namespace ddt {

RunningTool StartTool(const std::string &exe, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
    static int runs = 0;
    RunningTool tool{{}, "tool-output-" + std::to_string(++runs) + ".txt"};
    tool.proc = support::Spawn(exe, args, {env, tool.outPath});
    return tool;
}

ToolRun FinishTool(RunningTool &tool) {
    ToolRun run;
    if (!tool.proc.Started()) return run;
    run.exit = support::WaitExit(tool.proc, vtt::kChildTimeoutMs);
    run.output = vtt::ReadTextFile(tool.outPath);
    std::error_code ec;
    std::filesystem::remove(tool.outPath, ec);
    // Windows text-mode output ends lines with CR LF; the tests read lines
    // as LF.
    if (support::IsWindowsBuild()) {
        std::string lf;
        for (size_t i = 0; i < run.output.size(); ++i)
            if (!(run.output[i] == '\r' && i + 1 < run.output.size() && run.output[i + 1] == '\n'))
                lf += run.output[i];
        run.output = lf;
    }
    return run;
}

ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::vector<std::string> &env) {
    RunningTool tool = StartTool(exe, args, env);
    return FinishTool(tool);
}

// POSIX: TMPDIR, with no per-session runtime folder; Windows: TMP and TEMP.
std::vector<std::string> TempFolderEnv(const std::string &folder) {
    if (support::IsWindowsBuild()) return {"TMP=" + folder, "TEMP=" + folder};
    return {"TMPDIR=" + folder, "XDG_RUNTIME_DIR="};
}

std::vector<std::string> RuntimeFolderEnv(const std::string &folder) {
    if (support::IsWindowsBuild()) return {};
    return {"XDG_RUNTIME_DIR=" + folder};
}

} // namespace ddt
