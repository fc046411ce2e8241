// Windows: local input files. Links need a privilege to make and are
// followed as the system follows them; there is no folder open to all for
// another user to plant one in.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ddtool.h"

namespace ddtool {

std::FILE *OpenLocalInput(const std::string &path, std::string &why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return why = "no such file", nullptr;
    if (fs::is_directory(st)) return why = "is a folder, not a file", nullptr;
    if (!fs::is_regular_file(st)) return why = "is not a regular file", nullptr;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) why = std::string("cannot be opened: ") + std::strerror(errno);
    return f;
}

} // namespace ddtool
