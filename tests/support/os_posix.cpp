// POSIX (Linux) backend of the tests' OS helpers.
#include "test_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "observe/shared_state.h"

extern char **environ;

namespace vtt::os {

const char kSep = '/';
const char kLibExt[] = ".so";
const char kLibraryName[] = "libvantrell.so";
const size_t kMaxPathLength = PATH_MAX - 1;

std::string ExecutablePath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string CurrentDir() {
    char buf[8192];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool SetCurrentDir(const std::string &dir) { return chdir(dir.c_str()) == 0; }

std::string SystemDir() {
    return std::filesystem::path(ExecutablePath()).parent_path().string();
}

Lib LoadLib(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *LibSym(Lib lib, const char *name) { return dlsym(lib, name); }
void FreeLib(Lib lib) {
    if (lib) dlclose(lib);
}

bool IsLoaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

Process Spawn(const std::string &exe, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
    return Process{pid};
}

int WaitExit(Process &p, uint32_t timeoutMs) {
    if (p.id == 0) return -1;
    const pid_t pid = static_cast<pid_t>(p.id);
    int status = 0;
    for (uint32_t waited = 0;; waited += 5) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            p.id = 0;
            return -1;
        }
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            p.id = 0;
            return -1;
        }
        timespec ts{0, 5 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    p.id = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The section of the loaded library, found by the library's own naming rule.
// The library is asked for by its SONAME first: a name the loader matches
// among loaded objects without a search (under a sanitizer dlopen searches
// the runtime's path, not the program's). The pause points' copy has no
// SONAME and is known by its file name.
volatile uint32_t *LiveSharedSection() {
    void *lib = dlopen("libvantrell.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) lib = dlopen(kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    const void *code = dlsym(lib, "DDSysInit");
    dlclose(lib);
    return reinterpret_cast<volatile uint32_t *>(vt::observe::FindSharedSection(code));
}

bool WithLibraryFileMissing(const std::string &scratchDir,
                            const std::function<void(StatusFn, StatusFn)> &body) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(scratchDir, ec);
    const fs::path copy = fs::path(scratchDir) / kLibraryName;
    fs::copy_file(fs::path(SystemDir()) / kLibraryName, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    void *lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    fs::remove(copy, ec);
    auto sysInit = reinterpret_cast<StatusFn>(dlsym(lib, "DDSysInit"));
    auto sysFini = reinterpret_cast<StatusFn>(dlsym(lib, "DDSysFini"));
    if (sysInit && sysFini) body(sysInit, sysFini);
    // Left loaded, as the helper process ends right after: an unloaded
    // library leaves its semaphore objects behind on purpose.
    return sysInit && sysFini;
}

} // namespace vtt::os
