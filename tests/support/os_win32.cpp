// Win32 backend of the tests' OS helpers (runs under Wine as on Windows).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "observe/shared_state.h"
#include "test_os.h"

#include <cstring>

namespace vtt::os {

const char kSep = '\\';
const char kLibExt[] = ".dll";
const char kLibraryName[] = "vantrell.dll";
// MAX_PATH is 260 and counts the terminating null, so the longest path the ANSI functions take has
// 259 characters. LoadLib and IsLoaded switch to the wide API from 260 on.
const size_t kMaxPathLength = MAX_PATH - 1;

namespace {

// Paths at or beyond MAX_PATH need the wide API with the \\?\ prefix.
std::wstring LongPath(const std::string &path) {
    std::wstring w(L"\\\\?\\");
    for (char c : path) w.push_back(static_cast<unsigned char>(c));
    return w;
}

} // namespace

std::string ExecutablePath() {
    char buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

std::string CurrentDir() {
    char buf[4096];
    DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    // When the buffer is too small, the call returns the size it needs, not a length. A result of
    // sizeof buf or more therefore means that buf holds no usable path, and the caller gets an
    // empty string.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool SetCurrentDir(const std::string &dir) { return SetCurrentDirectoryA(dir.c_str()) != 0; }

std::string SystemDir() {
    char buf[MAX_PATH];
    UINT n = GetSystemDirectoryA(buf, sizeof buf);
    return std::string(buf, n);
}

Lib LoadLib(const std::string &path) {
    if (path.size() >= MAX_PATH) return LoadLibraryW(LongPath(path).c_str());
    return LoadLibraryA(path.c_str());
}
void *LibSym(Lib lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void FreeLib(Lib lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

bool IsLoaded(const std::string &path) {
    // GetModuleHandle takes no reference, so there is nothing to give back here, and asking does
    // not keep the library loaded.
    if (path.size() >= MAX_PATH) return GetModuleHandleW(LongPath(path).c_str()) != nullptr;
    return GetModuleHandleA(path.c_str()) != nullptr;
}

Process Spawn(const std::string &exe, const std::vector<std::string> &args) {
    // A Windows process gets one command line and splits it itself. The quotes keep a path or
    // argument with spaces in one piece, and the program's path comes first as the child's
    // argv[0].
    std::string cmd = "\"" + exe + "\"";
    for (const std::string &a : args) cmd += " \"" + a + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return {};
    // Only the process handle is kept. It stays open as Process::id until WaitExit closes it.
    CloseHandle(pi.hThread);
    return Process{reinterpret_cast<intptr_t>(pi.hProcess)};
}

int WaitExit(Process &p, uint32_t timeoutMs) {
    // A second call for the same process ends here, because WaitExit clears the id once it has
    // closed the handle.
    if (p.id == 0) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(p.id);
    int code = -1;
    if (WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        if (GetExitCodeProcess(h, &exit)) code = static_cast<int>(exit);
    } else {
        // TerminateProcess only starts the termination, so the second wait makes sure that the
        // process is gone before the caller goes on. The code stays -1.
        TerminateProcess(h, 1);
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
    p.id = 0;
    return code;
}

// The section as the loader mapped it into this process.
volatile uint32_t *LiveSharedSection() {
    return reinterpret_cast<volatile uint32_t *>(vt::observe::FindSharedSection(GetModuleHandleA(kLibraryName)));
}

// The scratch folder is not needed here: the library already loaded in this process is used, and
// both entry points are looked up before its file is touched.
bool WithLibraryFileMissing(const std::string &, const std::function<void(StatusFn, StatusFn)> &body) {
    const std::string marker = SystemDir() + "\\" + kLibraryName;
    const std::string aside = marker + ".hidden-by-test";
    HMODULE lib = GetModuleHandleA(kLibraryName);
    if (!lib) return false;
    auto sysInit = reinterpret_cast<StatusFn>(GetProcAddress(lib, "DDSysInit"));
    auto sysFini = reinterpret_cast<StatusFn>(GetProcAddress(lib, "DDSysFini"));
    if (!sysInit || !sysFini) return false;
    // Windows lets the file of a loaded DLL be renamed but not deleted, which is why the file is
    // moved aside under another name in the same folder.
    if (!MoveFileExA(marker.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    body(sysInit, sysFini);
    // A failure to move the file back also gives false, even though `body` has run by then.
    return MoveFileExA(aside.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

} // namespace vtt::os
