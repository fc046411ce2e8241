// Files on this side of the card, read whole with every problem named. How
// a file is opened and how output reaches its target is per platform
// (local_path_*.cpp, output_file_*.cpp).
#include <cerrno>
#include <cstring>

#include "ddtool.h"

namespace ddtool {

bool ReadLocalFile(const std::string &path, bool emptyOk, std::vector<uint8_t> &out) {
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "ddtool: %s: %s\n", path.c_str(), why.c_str());
        return false;
    };
    std::string why;
    std::FILE *f = OpenLocalInput(path, why);
    if (!f) return refuse(why);
    out.clear();
    uint8_t chunk[64 * 1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return refuse(std::string("cannot be read: ") + (err ? std::strerror(err) : "unknown error"));
    if (out.empty() && !emptyOk) return refuse("is empty: nothing to write");
    return true;
}

} // namespace ddtool
