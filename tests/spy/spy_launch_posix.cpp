// POSIX: the spy is preloaded into the helper, which links the library.
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "helper_process.h"
#include "spy_launch.h"
#include "support/process.h"

namespace vtt::spy {

// Starts the helper with the spy preloaded by changing this process's own environment, spawning,
// and then undoing the change; RunTraced adds the wait. The variables must be set before Spawn for
// the child to inherit them. The loader reads LD_PRELOAD at program start, so the running test
// itself stays untraced.
support::Process StartTraced(const std::string &helper, const std::vector<std::string> &args,
                             const std::string &trace, const std::vector<std::string> &env,
                             const std::string &outputFile) {
    namespace fs = std::filesystem;
    const fs::path build = fs::path(support::ExecutablePath()).parent_path().parent_path();
    const std::string preload = (build / "spy" / "libvantrell-spy.so").string();
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Copied because the setenv below may invalidate the pointer from getenv; afterwards the
    // pointer serves only as a null test.
    const std::string asanBefore = asan ? asan : "";
    // A sanitized program checks that its runtime comes first among the
    // loaded libraries; a preloaded library comes before it.
    const std::string asanWith = (asanBefore.empty() ? "" : asanBefore + ":") + "verify_asan_link_order=0";
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("VANTRELL_TRACE", trace.c_str(), 1);
    setenv("ASAN_OPTIONS", asanWith.c_str(), 1);
    std::vector<std::string> argv{"--vtt-helper", helper};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Process child = support::Spawn(support::ExecutablePath(), argv, {env, outputFile});
    unsetenv("LD_PRELOAD");
    unsetenv("VANTRELL_TRACE");
    // Keeps a variable that was set but empty distinct from one that was not set.
    if (asan)
        setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    return child;
}

int RunTraced(const std::string &helper, const std::vector<std::string> &args,
              const std::string &trace, const std::vector<std::string> &env,
              const std::string &outputFile) {
    support::Process child = StartTraced(helper, args, trace, env, outputFile);
    return support::WaitExit(child, kChildTimeoutMs);
}

} // namespace vtt::spy

namespace vtt::spy {

// Also false when something already exists at the path, since mkfifo does not replace it.
bool MakeFifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }

bool GiveToAnotherUser(const std::string &path) {
    // The user check comes first, so without root the file's ownership is left alone.
    return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

} // namespace vtt::spy
