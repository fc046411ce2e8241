// RunTool on Windows: CreateProcess with stdout and stderr on one
// inherited file handle.
#include <windows.h>

#include "helper_process.h"
#include "run_tool.h"
#include "support/process.h"

namespace ddt {

// Runs a child with CreateProcessA, both its output streams going to one inherited file handle,
// and collects its exit code and text. Requested variables are set in this process around the
// start, so other threads can see them for that time. FinishTool waits for the child, reads and
// deletes the file, then converts the line ends.
const char kExeExt[] = ".exe";

RunningTool StartTool(const std::string &exe, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
    static int runs = 0;
    RunningTool tool{{}, "tool-output-" + std::to_string(++runs) + ".txt"};
    const std::string &outPath = tool.outPath;
    // TRUE makes the handle inheritable; the child gets it only because CreateProcessA is also
    // told to inherit handles.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return tool;
    std::string cmd = "\"" + exe + "\"";
    for (const std::string &a : args) cmd += " \"" + a + "\"";
    // The child inherits this process's environment block; the variables are
    // set for the moment of the start only, and put back after.
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved;
    for (const std::string &e : env) {
        const size_t eq = e.find('=');
        Saved s{e.substr(0, eq), {}, false};
        char old[32768];
        const DWORD n = GetEnvironmentVariableA(s.name.c_str(), old, sizeof old);
        // On success n is the length without the closing null; for a buffer too small it is the
        // size needed, hence the upper bound.
        s.had = n > 0 && n < sizeof old;
        if (s.had) s.value.assign(old, n);
        saved.push_back(s);
        const std::string value = e.substr(eq + 1);
        SetEnvironmentVariableA(s.name.c_str(), value.empty() ? nullptr : value.c_str());
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    // CreateProcessA wants a writable command line, so it gets cmd's own buffer. The null
    // environment argument hands the child this process's variables as just changed.
    const BOOL started =
        CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Runs before the result is checked, so a failed start puts the variables back too.
    for (const Saved &s : saved) SetEnvironmentVariableA(s.name.c_str(), s.had ? s.value.c_str() : nullptr);
    // The child has its own inherited copy, so this one can go whether or not the start succeeded.
    CloseHandle(out);
    if (!started) return tool;
    CloseHandle(pi.hThread);
    // The process handle stays open here because FinishTool waits on it; the thread handle has no
    // further use.
    tool.proc = support::Process{reinterpret_cast<intptr_t>(pi.hProcess), pi.dwProcessId};
    return tool;
}

ToolRun FinishTool(RunningTool &tool) {
    ToolRun run;
    if (!tool.proc.Started()) return run;
    run.exit = support::WaitExit(tool.proc, vtt::kChildTimeoutMs);
    run.output = vtt::ReadTextFile(tool.outPath);
    DeleteFileA(tool.outPath.c_str());
    // Text-mode output ends lines with CR LF; the tests read lines as LF.
    std::string lf;
    // Drops a CR only directly before an LF: "a\r\nb\rc" becomes "a\nb\rc". The size check keeps a
    // CR at the very end.
    for (size_t i = 0; i < run.output.size(); ++i)
        if (!(run.output[i] == '\r' && i + 1 < run.output.size() && run.output[i + 1] == '\n'))
            lf += run.output[i];
    run.output = lf;
    return run;
}

ToolRun RunTool(const std::string &exe, const std::vector<std::string> &args,
                const std::vector<std::string> &env) {
    RunningTool tool = StartTool(exe, args, env);
    return FinishTool(tool);
}

std::vector<std::string> TempFolderEnv(const std::string &folder) {
    return {"TMP=" + folder, "TEMP=" + folder};
}

std::vector<std::string> RuntimeFolderEnv(const std::string &) { return {}; }

} // namespace ddt
