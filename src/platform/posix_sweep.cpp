// What earlier loads of the library left in this process. A load that ends
// with dlclose() keeps its descriptors and mappings of the shared objects
// open (threads still inside the library at exit may use them, and detach
// cannot tell an exit from a dlclose). By the time the library is loaded
// again, no thread can be inside the unloaded copy, so the next load closes
// what it left: however often a process loads and unloads the library, it
// holds one set of them.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/posix_names.h"

namespace vt::os::posix {
namespace {

// Whether `path` names one of this installation's objects: every object
// name ends in ".<uid>.<key>" (see ObjectName), and /dev/shm holds them;
// an object unlinked since shows with " (deleted)" after its name.
bool IsOurObject(const char *path, const char *suffix) {
    constexpr char kShm[] = "/dev/shm/";
    if (std::strncmp(path, kShm, sizeof kShm - 1) != 0) return false;
    const char *end = std::strstr(path, " (deleted)");
    const size_t len = end ? static_cast<size_t>(end - path) : std::strlen(path);
    const size_t n = std::strlen(suffix);
    return len > n && std::memcmp(path + len - n, suffix, n) == 0;
}

void UnmapLeftovers(const char *suffix) {
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return;
    // Unmapped after the file is read through: unmapping while reading
    // changes what the kernel lists.
    struct Range {
        unsigned long start, end;
    } ranges[64];
    size_t count = 0;
    char line[4096];
    while (count < sizeof ranges / sizeof ranges[0] && std::fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 || pathAt == 0) continue;
        char *path = line + pathAt;
        path[std::strcspn(path, "\n")] = '\0';
        if (IsOurObject(path, suffix)) ranges[count++] = {start, end};
    }
    std::fclose(maps);
    for (size_t i = 0; i < count; ++i)
        munmap(reinterpret_cast<void *>(ranges[i].start), ranges[i].end - ranges[i].start);
}

void CloseLeftovers(const char *suffix) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    int fds[64];
    size_t count = 0;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || fd == own || count == sizeof fds / sizeof fds[0]) continue;
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (IsOurObject(target, suffix)) fds[count++] = static_cast<int>(fd);
    }
    closedir(dir);
    for (size_t i = 0; i < count; ++i) close(fds[i]);
}

} // namespace

void SweepEarlierLoads() {
    char name[300];
    if (!ObjectName(name, sizeof name, "")) return;
    // name is "/.<uid>.<key>": its tail after the '/' is the suffix.
    const char *suffix = name + 1;
    UnmapLeftovers(suffix);
    CloseLeftovers(suffix);
}

} // namespace vt::os::posix
