// Win32 backend of support/process.h (also run under Wine).
#include "support/process.h"

#include "platform/win32/win32_windows.h"

namespace support {

// Starts child processes, waits for them and kills them. Spawn builds one quoted command line,
// sets the extra environment variables around CreateProcessA and returns a Process that owns the
// process handle. WaitExit consumes that Process: it closes the handle and resets the caller's
// copy. Kill and Ended only use the handle, so a WaitExit is still due after them.
std::string ExecutablePath() {
    char buf[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

uint32_t ProcessId() { return GetCurrentProcessId(); }
uint32_t ThreadId() { return GetCurrentThreadId(); }
bool IsWindowsBuild() { return true; }

namespace {

// Quotes one argument the way the C runtime splits a command line.
void AppendQuoted(std::string &line, const std::string &arg) {
    if (!line.empty()) line += ' ';
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three and a quote. Before other
        // characters they stay as they are.
        line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
}

// The exit code given to processes ended here, by which WaitExit tells a killed child from one
// that exited by itself.
constexpr UINT kKillCode = 0xDEAD;

} // namespace

const char kExeExt[] = ".exe";

namespace {

// The child inherits this process's environment block: the added variables
// are set for the moment of the start only, and put back after.
class EnvironmentForChild {
public:
    explicit EnvironmentForChild(const std::vector<std::string> &env) {
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            Saved s{e.substr(0, eq), {}, false};
            char old[32768];
            const DWORD n = GetEnvironmentVariableA(s.name.c_str(), old, sizeof old);
            s.had = n > 0 && n < sizeof old;
            if (s.had) s.value.assign(old, n);
            saved_.push_back(s);
            const std::string value = eq == std::string::npos ? std::string() : e.substr(eq + 1);
            // "NAME=" and a bare "NAME" both remove the variable for the child.
            SetEnvironmentVariableA(s.name.c_str(), value.empty() ? nullptr : value.c_str());
        }
    }
    ~EnvironmentForChild() {
        for (const Saved &s : saved_) SetEnvironmentVariableA(s.name.c_str(), s.had ? s.value.c_str() : nullptr);
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

} // namespace

Process Spawn(const std::string &exe, const std::vector<std::string> &args, const SpawnOptions &options) {
    std::string line;
    AppendQuoted(line, exe);
    for (const std::string &a : args) AppendQuoted(line, a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!options.outputFile.empty()) {
        // TRUE makes the file handle inheritable, without which the child could not write through
        // it.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        out = CreateFileA(options.outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return {};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = out;
    }
    PROCESS_INFORMATION pi{};
    BOOL started;
    {
        // The inner scope puts the variables back as soon as CreateProcessA has returned, by when
        // the child has its own copy of the block.
        const EnvironmentForChild env(options.env);
        started = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, out != INVALID_HANDLE_VALUE, 0,
                                 nullptr, nullptr, &si, &pi);
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!started) return {};
    // The process handle lives on in the returned Process; the thread handle has no further use.
    CloseHandle(pi.hThread);
    return Process{reinterpret_cast<intptr_t>(pi.hProcess), pi.dwProcessId};
}

Process SpawnSelf(const std::vector<std::string> &args) {
    const std::string self = ExecutablePath();
    return self.empty() ? Process{} : Spawn(self, args);
}

int WaitExit(Process &p, uint32_t timeoutMs) {
    if (!p.Started()) return kTimedOut;
    HANDLE h = reinterpret_cast<HANDLE>(p.handle);
    int code = kTimedOut;
    if (WaitForSingleObject(h, timeoutMs == kNoTimeout ? INFINITE : timeoutMs) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        // The kill code 0xDEAD is reported as kKilled, other codes as they are.
        if (GetExitCodeProcess(h, &exit)) code = exit == kKillCode ? kKilled : static_cast<int>(exit);
    } else {
        TerminateProcess(h, kKillCode);
        // TerminateProcess only begins the ending, so this second wait ensures that the child is
        // gone on return. The result stays kTimedOut.
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
    p = Process{};
    return code;
}

void Kill(const Process &p) {
    if (p.Started()) TerminateProcess(reinterpret_cast<HANDLE>(p.handle), kKillCode);
}

bool Ended(const Process &p) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(p.handle), 0) == WAIT_OBJECT_0;
}

bool SetNextPid(uint32_t) { return false; }

} // namespace support
