// POSIX pieces of ddtool: terminal test, the loaded library, its shared
// section (the POSIX shared-memory object the library's platform layer
// names).
#include <cstdio>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ddtool.h"
#include "observe/shared_state.h"
#include "msect/msect_names.h"
#include "platform/posix/posix_names.h"
#include "support/library.h"

namespace ddtool {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

const void *LibraryCode() { return support::LoadedLibraryCode(); }

std::string LoadedLibraryPath() {
    Dl_info info;
    const void *code = LibraryCode();
    if (!code || dladdr(code, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

// The shared object carries no version of its own beyond its soname: the
// package version it was built as is compiled into ddtool with it.
std::string LibraryVersion(std::string &source) {
    source = "package";
    return VANTRELL_PACKAGE_VERSION;
}

// The system directory is the loaded library's own folder: there is no
// other copy to be told of.
std::string OtherSystemCopy() { return {}; }

// The system directory is the library's own folder: its file was deleted or
// replaced since this process loaded it.
std::string MissingLibraryFix(const std::string &systemDir) {
    return "the loaded library file is gone from " + systemDir +
           ".\n  Fix: install the library there again and start the program again";
}

std::vector<std::string> ObjectsInTheWay() {
    // Every object the library opens, by the names it gives them.
    std::vector<std::string> objects = {"VANTREL", "VANTREL.attach", "VANTREL.alive"};
    for (const char *semaphore : {"MS_ExHandleTbl", "MS_SysInitCountAndProcID"})
        for (const char *prefix : {vt::kMSectEventPrefix, vt::kMSectBlockPrefix})
            objects.push_back(std::string(prefix) + semaphore);
    std::vector<std::string> lines;
    for (const std::string &object : objects) {
        char name[300];
        if (!vt::os::posix::ObjectName(name, sizeof name, object.c_str())) continue;
        const std::string path = std::string("/dev/shm") + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        const bool link = S_ISLNK(st.st_mode);
        if (!link && st.st_uid == geteuid() && (st.st_mode & 077) == 0) continue;
        const passwd *owner = getpwuid(st.st_uid);
        char line[700];
        std::snprintf(line, sizeof line, "%s: %s owned by %s (uid %u), mode %04o", path.c_str(),
                      link ? "a symbolic link" : "a file", owner ? owner->pw_name : "?",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        lines.emplace_back(line);
    }
    return lines;
}

// The object the loaded library named after its folder, read-only, kept
// mapped for the life of the process.
const void *ViewSharedSection(std::string &why) {
    return vt::observe::FindSharedSection(LibraryCode(), false, &why);
}

} // namespace ddtool
