// Files on this side of the card: read whole with every problem named, and
// written so that a failure never leaves a half-written or emptied file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "ddtool.h"

namespace ddtool {
namespace fs = std::filesystem;

namespace {

void Refuse(const std::string &path, const std::string &why) {
    std::fprintf(stderr, "ddtool: %s: %s\n", path.c_str(), why.c_str());
}

std::string SystemReason(int err) { return err ? std::strerror(err) : "unknown error"; }

} // namespace

bool ReadLocalFile(const std::string &path, bool emptyOk, std::vector<uint8_t> &out) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return Refuse(path, "no such file"), false;
    if (fs::is_directory(st)) return Refuse(path, "is a folder, not a file"), false;
    if (!fs::is_regular_file(st)) return Refuse(path, "is not a regular file"), false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return Refuse(path, "cannot be opened: " + SystemReason(errno)), false;
    out.clear();
    uint8_t chunk[64 * 1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return Refuse(path, "cannot be read: " + SystemReason(err)), false;
    if (out.empty() && !emptyOk) return Refuse(path, "is empty: nothing to write"), false;
    return true;
}

ReplacingFile::ReplacingFile(const std::string &target) : target_(target) {}

ReplacingFile::~ReplacingFile() {
    if (file_) std::fclose(file_);
    if (!temp_.empty()) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

bool ReplacingFile::Open() {
    std::error_code ec;
    if (fs::is_directory(target_, ec)) return Refuse(target_, "is a folder, not a file"), false;
    // Beside the target, so that the rename stays on one file system.
    std::random_device rd;
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".ddtool-%08x.tmp", static_cast<unsigned>(rd()));
        const std::string temp = target_ + suffix;
        if (fs::exists(temp, ec)) continue;
        file_ = std::fopen(temp.c_str(), "wb");
        if (file_) temp_ = temp;
    }
    if (!file_)
        return Refuse(target_, "cannot write a file beside it: " + SystemReason(errno)), false;
    return true;
}

bool ReplacingFile::Write(const uint8_t *data, size_t n) {
    if (n == 0 || std::fwrite(data, 1, n, file_) == n) return true;
    Refuse(target_, "writing " + temp_ + " failed: " + SystemReason(errno) + "; " + target_ +
                        " is as it was");
    return false;
}

bool ReplacingFile::Commit() {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) {
        Refuse(target_, "writing " + temp_ + " failed: " + SystemReason(errno) + "; " + target_ +
                            " is as it was");
        return false;
    }
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) {
        Refuse(target_, "cannot replace it with " + temp_ + ": " + ec.message());
        return false;
    }
    temp_.clear();
    return true;
}

} // namespace ddtool
