// The kinds of file a tool's target can be, made and inspected for the
// tests; what exists only on POSIX answers false on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace ddt {

// What lstat (or, on Windows, the file's attributes) tells of a path.
struct FileInfo {
    bool exists = false;
    enum Kind { Regular, Link, Folder, Fifo, CharDevice, Other } kind = Other;
    uint32_t mode = 0;   // permission bits (POSIX)
    uint32_t owner = 0;  // uid (POSIX)
    uint64_t inode = 0;  // with `device`, the file's identity (POSIX)
    uint64_t device = 0;
    uint32_t links = 0;  // hard links (POSIX)
};
FileInfo Inspect(const std::string &path);

// This process may change a file's owner (root on POSIX; never on Windows).
bool MayChangeOwners();
// The uid of a user that is not this process's (POSIX "nobody").
uint32_t OtherUser();
// Sets the owner of `path` itself (not what a link names) and its mode
// (links: mode ignored).
bool SetOwner(const std::string &path, uint32_t uid);
bool SetMode(const std::string &path, uint32_t mode);

bool MakeFifo(const std::string &path);
// A character device node with the numbers of the null device (needs root).
bool MakeNullDevice(const std::string &path);

// A FIFO opened for reading without waiting for a writer; -1 on failure.
int OpenFifoReader(const std::string &path);
// What is waiting in the FIFO now, without blocking; closes it.
std::string DrainFifo(int fd);

} // namespace ddt
