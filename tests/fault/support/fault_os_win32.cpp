// Win32 backend of the fault tests' OS helpers (also run under Wine).
#include "fault_os.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vtf {

namespace {
// Quotes one argument the way the C runtime splits a command line.
void AppendQuoted(std::string &line, const std::string &arg) {
    // The space goes in before an argument only when the line already holds text, so the program
    // path that SpawnSelf adds first starts the line.
    if (!line.empty()) line += ' ';
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only in front of a quote: there a run is doubled and one more
        // escapes the quote, so one backslash and a quote become three and a quote. Elsewhere the
        // run is copied as it is.
        line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        line += c;
    }
    // A run at the end stands before the closing quote and is doubled, or a path ending in a
    // backslash would escape that quote and swallow the next argument.
    line.append(slashes * 2, '\\');
    line += '"';
}
} // namespace

bool SpawnSelf(const std::vector<std::string> &args, Child &out) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    // A path that does not fit is cut and reported as the full buffer size, which the second test
    // catches.
    if (n == 0 || n >= sizeof self) return false;
    std::string line;
    AppendQuoted(line, self);
    for (const std::string &a : args) AppendQuoted(line, a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    // The process handle now belongs to the Child and stays open until WaitChild closes it.
    out.handle = reinterpret_cast<uintptr_t>(pi.hProcess);
    out.pid = pi.dwProcessId;
    return true;
}

// KillChild ends the child with this exit code, and WaitChild turns it back into kKilled.
constexpr UINT kKillCode = 0xDEAD;

void KillChild(const Child &child) { TerminateProcess(reinterpret_cast<HANDLE>(child.handle), kKillCode); }

// Closes the handle and empties the Child, so call it once per spawned child, after KillChild too.
int WaitChild(Child &child) {
    HANDLE h = reinterpret_cast<HANDLE>(child.handle);
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    child = Child{};
    return code == kKillCode ? kKilled : static_cast<int>(code);
}

// A zero timeout makes this a poll; the handle stays open for WaitChild.
bool ChildEnded(const Child &child) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(child.handle), 0) == WAIT_OBJECT_0;
}

uint32_t OsProcessId() { return GetCurrentProcessId(); }

uint64_t NowUs() {
    static const double ticksPerUs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(static_cast<double>(c.QuadPart) / ticksPerUs);
}

uint64_t ThreadCpuUs() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    auto us = [](const FILETIME &t) {
        // FILETIME counts units of 100 ns, so ten of them make a microsecond.
        return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10u;
    };
    return us(kernel) + us(user);
}

void SleepMs(uint32_t ms) { Sleep(ms); }
// Windows sleeps in whole milliseconds; short sleeps round up to one.
void SleepUs(uint32_t us) { Sleep(us < 1000 ? (us ? 1 : 0) : us / 1000); }
void YieldNow() { Sleep(0); }

void *MapSharedFile(const char *path, size_t size, bool create) {
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
    // The mapping keeps the file open and the view keeps the mapping, so both handles can be
    // closed early.
    CloseHandle(file);
    if (!mapping) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    CloseHandle(mapping);
    return view;
}

void RemoveFile(const char *path) { DeleteFileA(path); }

bool SetNextPid(uint32_t) { return false; }

int RunForkedChild(int (*)(void *), void *) { return kNoFork; }

bool ForkIdleChild(const std::string &) { return false; }

int RunSelfWithSmallShm(const std::vector<std::string> &, uint32_t) { return kNoNamespace; }

bool IsWindowsBuild() { return true; }

} // namespace vtf
