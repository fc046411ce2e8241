// Windows: the build copies this program into <build>\spy beside the spy's
// vantrell.dll, which the loader then finds before any other.
#include <filesystem>
#include <windows.h>

#include "helper_process.h"
#include "spy_launch.h"
#include "support/process.h"

namespace vtt::spy {

// Starts a helper from this program's copy in the spy folder and returns without waiting; the
// caller must wait for the child, as RunTraced does.
support::Process StartTraced(const std::string &helper, const std::vector<std::string> &args,
                             const std::string &trace, const std::vector<std::string> &env,
                             const std::string &outputFile) {
    namespace fs = std::filesystem;
    const fs::path self(support::ExecutablePath());
    // Up two levels, then into spy: C:\b\tests\x.exe gives C:\b\spy\x.exe.
    const std::string copy = (self.parent_path().parent_path() / "spy" / self.filename()).string();
    // Set process-wide for the child to inherit, so calls on two threads must not overlap.
    SetEnvironmentVariableA("VANTRELL_TRACE", trace.c_str());
    std::vector<std::string> argv{"--vtt-helper", helper};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Process child = support::Spawn(copy, argv, {env, outputFile});
    // Null deletes the variable, so children started later do not inherit it; an earlier value is
    // not restored.
    SetEnvironmentVariableA("VANTRELL_TRACE", nullptr);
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

// False makes the trace-path test skip its FIFO row.
bool MakeFifo(const std::string &) { return false; }
bool GiveToAnotherUser(const std::string &) { return false; }

} // namespace vtt::spy
