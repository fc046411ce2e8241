// POSIX backend of the fuzz target's OS helpers.
#include "fuzz_os.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtfz {

// Resolves a plug-in's control block through the dynamic loader and lists corpus files in sorted
// order. The functions share no state, and a failure comes back as null, an empty string or an
// empty list.
const char kPluginExt[] = ".so";

tp::ControlBlock *LoadControl(const std::string &path) {
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    auto fn = reinterpret_cast<tp::ControlFn>(dlsym(lib, tp::kControlEntryName));
    return fn ? fn() : nullptr;
}

std::string CurrentDir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::vector<std::string> InputFiles(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return {dir};
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            // stat follows symbolic links, so a link to a regular file counts; ".", ".." and
            // subdirectories drop out here.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vtfz
