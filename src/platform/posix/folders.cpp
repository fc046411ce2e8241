// Folders: the library's own folder, the current one, and the plug-in
// files in a folder.
#include "platform/os.h"
#include "platform/posix/posix_names.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vt::os {

const char kDirSep = '/';
const char kPluginPattern[] = "SD*.so";

namespace {
// The loaded library file, as the dynamic loader reports it.
const char *OwnLibraryFile() {
    Dl_info info;
    if (dladdr(posix::Anchor(), &info) == 0 || !info.dli_fname)
        return nullptr;
    return info.dli_fname[0] == '/' ? info.dli_fname : nullptr;
}
} // namespace

bool SystemDirectory(char *buf, size_t size) {
    const char *file = OwnLibraryFile();
    if (!file) return false;
    const char *slash = std::strrchr(file, '/');
    size_t len = static_cast<size_t>(slash - file);
    if (len == 0) len = 1; // the library sits in "/"
    if (len >= size) return false;
    std::memcpy(buf, file, len);
    buf[len] = '\0';
    return true;
}

bool OwnLibraryPresent(const char *) {
    const char *file = OwnLibraryFile();
    struct stat st;
    return file && stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

bool CurrentDirectory(char *buf, size_t size) { return getcwd(buf, size) != nullptr; }

// readdir's order depends on the file system; the names are sorted so that
// the order, and with it which plug-in wins a drive, is the same everywhere.
void ListPluginFiles(const char *dir, void (*found)(const char *name, void *ctx), void *ctx) {
    DIR *d = opendir(dir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (fnmatch(kPluginPattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) found(name.c_str(), ctx);
}

bool PathsEqual(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

} // namespace vt::os
