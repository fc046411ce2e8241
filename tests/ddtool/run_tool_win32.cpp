// RunTool on Windows: CreateProcess with stdout and stderr on one
// inherited file handle.
#include <windows.h>

#include "helper_process.h"
#include "run_tool.h"

namespace ddt {

const char kExeExt[] = ".exe";

ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::string &env) {
    const std::string outPath = "tool-output.txt";
    ToolRun run;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return run;
    std::string cmd = "\"" + exe + "\"";
    for (const std::string &a : args) cmd += " \"" + a + "\"";
    // The child inherits this process's environment block; the variable is
    // set for the moment of the start only.
    std::string name, value;
    if (!env.empty()) {
        const size_t eq = env.find('=');
        name = env.substr(0, eq);
        value = env.substr(eq + 1);
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!name.empty()) SetEnvironmentVariableA(name.c_str(), nullptr);
    CloseHandle(out);
    if (!started) return run;
    CloseHandle(pi.hThread);
    vtt::os::Process p{reinterpret_cast<intptr_t>(pi.hProcess)};
    run.exit = vtt::os::WaitExit(p, vtt::kChildTimeoutMs);
    run.output = vtt::ReadTextFile(outPath);
    DeleteFileA(outPath.c_str());
    return run;
}

} // namespace ddt
