// RunTool on POSIX: posix_spawn with stdout and stderr sent to one file.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "helper_process.h"
#include "run_tool.h"
#include "support/process.h"

// Runs a child with posix_spawn, both its output streams going to one file, and collects its exit
// code and text. A RunningTool carries the process and file name from start to finish. FinishTool
// must wait before it reads, since the output is complete only then, and it removes the file last.
extern char **environ;

namespace ddt {

const char kExeExt[] = "";

RunningTool StartTool(const std::string &exe, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
    static int runs = 0;
    RunningTool tool{{}, "tool-output-" + std::to_string(++runs) + ".txt"};
    std::vector<char *> argv{const_cast<char *>(exe.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    // Each entry goes in front, ahead of the inherited ones; of two entries for one name in `env`,
    // the later wins: A=1, A=2 ends up as A=2, A=1.
    for (const std::string &e : env) envp.insert(envp.begin(), const_cast<char *>(e.c_str())); // first wins
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, tool.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: descriptor 1 must already be the file when 2 is made its
    // copy. Sharing one open file keeps both streams in written order.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    // On failure tool.proc stays unset, and FinishTool then returns the default ToolRun.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) tool.proc = support::Process{pid, static_cast<uint32_t>(pid)};
    posix_spawn_file_actions_destroy(&fa);
    return tool;
}

ToolRun FinishTool(RunningTool &tool) {
    ToolRun run;
    if (!tool.proc.Started()) return run;
    run.exit = support::WaitExit(tool.proc, vtt::kChildTimeoutMs);
    run.output = vtt::ReadTextFile(tool.outPath);
    unlink(tool.outPath.c_str());
    return run;
}

ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::vector<std::string> &env) {
    RunningTool tool = StartTool(exe, args, env);
    return FinishTool(tool);
}

std::vector<std::string> TempFolderEnv(const std::string &folder) {
    return {"TMPDIR=" + folder, "XDG_RUNTIME_DIR="};
}

std::vector<std::string> RuntimeFolderEnv(const std::string &folder) {
    return {"XDG_RUNTIME_DIR=" + folder};
}

} // namespace ddt
