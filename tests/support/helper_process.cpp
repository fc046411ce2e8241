// Helper registry, child processes and the file channel.
#include "helper_process.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace vtt {
namespace {

constexpr const char kHelperFlag[] = "--vtt-helper";

std::map<std::string, HelperFn> &Registry() {
    static std::map<std::string, HelperFn> helpers;
    return helpers;
}

} // namespace

HelperRegistration::HelperRegistration(const char *name, HelperFn fn) { Registry()[name] = fn; }

Child::Child(const std::string &helper, const std::vector<std::string> &args)
    : Child(support::ExecutablePath(), helper, args) {}

Child::Child(const std::string &program, const std::string &helper, const std::vector<std::string> &args) {
    std::vector<std::string> argv{kHelperFlag, helper};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = support::Spawn(program, argv);
}

Child::~Child() {
    if (proc_.Started()) support::WaitExit(proc_, 0);
}

int Child::Wait(uint32_t timeoutMs) { return support::WaitExit(proc_, timeoutMs); }

int RunHelper(const std::string &helper, const std::vector<std::string> &args) {
    Child child(helper, args);
    return child.Wait();
}

int RunHelperFromCommandLine(int argc, char **argv) {
    if (argc < 3 || std::strcmp(argv[1], kHelperFlag) != 0) return -1;
    auto it = Registry().find(argv[2]);
    if (it == Registry().end()) {
        std::fprintf(stderr, "no helper named %s\n", argv[2]);
        return 126;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
}

bool WriteTextFile(const std::string &path, const std::string &text) {
    // Written aside and renamed, so that a reader polling for the file never
    // sees it half written.
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

std::string ReadTextFile(const std::string &path) {
    // Under Wine a file that another process has just renamed into place can
    // refuse to open for a moment: retry for a while before giving up.
    std::ifstream in;
    for (int tries = 0; tries < 400; ++tries) {
        in.open(path, std::ios::binary);
        if (in.is_open()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitForFile(const std::string &path, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::error_code ec;
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace vtt
