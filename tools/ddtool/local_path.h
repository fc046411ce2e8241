// POSIX: a path walked one name at a time, as the kernel would, but
// refusing a link that another user planted in a folder open to all (the
// system's protected-links rule, kept even where the system has it off).
#pragma once

#include <string>

namespace ddtool {

struct LocalPath {
    int dir = -1;          // the folder of the last name, open (O_PATH)
    std::string name;      // the last name in it; may not exist yet
    bool exists = false;   // `name` exists (its kind, not following: `mode`)
    unsigned mode = 0;     // st_mode of `name`
    bool procLink = false; // `name` is one of /proc's own links (a process's fd)
    int ownFd = -1;        // ...to this process's descriptor N: N
    LocalPath() = default;
    LocalPath(const LocalPath &) = delete;
    LocalPath &operator=(const LocalPath &) = delete;
    ~LocalPath();
};

// False with the reason in `why`.
bool WalkPath(const std::string &path, LocalPath &out, std::string &why);

} // namespace ddtool
