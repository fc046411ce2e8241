// Win32 backend of the benchmarks' OS layer.
#include "support/bench_os.h"

#include "platform/win32/win32_windows.h"

namespace vb {

const char kPluginExt[] = ".dll";
const char kSemKind[] = "Win32 semaphore";

Lib LibOpen(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *LibSym(Lib lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void LibClose(Lib lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
// Unlike dlopen with RTLD_NOLOAD, GetModuleHandleA adds no reference, so there is nothing to
// release.
bool LibIsLoaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

std::string SelfPath() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A path that does not fit is cut and reported with n equal to the buffer size, so only a
    // smaller n means a whole path.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

Child SpawnSelf(const std::vector<std::string> &args) {
    std::string self = SelfPath();
    // Windows passes one command line, not an array; the quotes keep an argument with spaces
    // whole, so {"--name", "a b"} is appended as "--name" "a b".
    std::string line = "\"" + self + "\"";
    for (const std::string &a : args) line += " \"" + a + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return 0;
    // Only the process handle is kept: it is the Child value, and WaitChild needs it to wait and
    // to read the exit code.
    CloseHandle(pi.hThread);
    return reinterpret_cast<Child>(pi.hProcess);
}

// Closes the handle after reading the code, so a Child can be waited for only once.
int WaitChild(Child child) {
    HANDLE process = reinterpret_cast<HANDLE>(child);
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    bool ok = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return ok ? static_cast<int>(code) : -1;
}

// A view keeps its mapping alive, so the mapping handle is closed at once,
// except by the creator, which must keep the object in existence until the
// helpers have opened it; that handle is left to process exit.
void *SharedCreate(const std::string &name, size_t size) {
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file, which starts out zeroed. The
    // size goes in the low 32 bits only, so it must stay below 4 GiB.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), name.c_str());
    if (!m) return nullptr;
    return MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

void *SharedOpen(const std::string &name, size_t size) {
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!m) return nullptr;
    void *view = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, size);
    CloseHandle(m);
    return view;
}

// The size is needed only by munmap; UnmapViewOfFile finds the view from its base address.
void SharedClose(void *view, size_t) { UnmapViewOfFile(view); }
// There is no name to unlink: the object goes away with its last handle and view.
void SharedRemove(const std::string &) {}

Sem SemCreate(const std::string &name, unsigned initial) {
    // With a maximum of 1, `initial` must be 0 or 1. A post at count 1 fails and leaves it at 1,
    // so two posts in a row let one waiter through, where the POSIX semaphore would let two.
    return CreateSemaphoreA(nullptr, static_cast<LONG>(initial), 1, name.c_str());
}
Sem SemOpen(const std::string &name) {
    return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
}
void SemWait(Sem sem) { WaitForSingleObject(sem, INFINITE); }
void SemPost(Sem sem) { ReleaseSemaphore(sem, 1, nullptr); }
void SemClose(Sem sem) { CloseHandle(sem); }
// As with shared memory, the name disappears when the last handle is closed.
void SemRemove(const std::string &) {}

} // namespace vb
