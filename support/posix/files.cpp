// POSIX backend of support/files.h.
#include "support/files.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace support {

// Answers path and folder questions with plain system calls, and takes the system directory from
// where the running executable lies. Failures come back as empty values or false, but RemoveFile
// drops them.
const char kSep = '/';
const size_t kMaxPathLength = PATH_MAX - 1;

std::string CurrentDir() {
    char buf[8192];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool SetCurrentDir(const std::string &dir) { return chdir(dir.c_str()) == 0; }

std::string SystemDir() { return std::filesystem::path(ExecutablePath()).parent_path().string(); }

std::vector<std::string> InputFiles(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return {dir};
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            // stat follows symbolic links, so a link to a regular file is kept, while
            // subdirectories, "." and ".." drop out.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
        }
        closedir(d);
    }
    // readdir promises no order.
    std::sort(files.begin(), files.end());
    return files;
}

void RemoveFile(const std::string &path) { unlink(path.c_str()); }

} // namespace support
