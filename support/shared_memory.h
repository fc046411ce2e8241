// Memory that the processes of a test or benchmark share: a mapped file, or
// a named object. One backend per system (posix/shared_memory.cpp,
// win32/shared_memory.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace support {

// Maps `size` bytes of the file `path` read/write, shared with every process
// that maps the same file; `create` makes it (zero-filled) first. Null on
// failure. The mapping lives until the process ends.
void *MapSharedFile(const std::string &path, size_t size, bool create);

// A named object, zero-filled when created; null on failure. On Windows the
// creator keeps the object in existence until it ends (helpers open it
// after the creator made it).
void *SharedCreate(const std::string &name, size_t size);
void *SharedOpen(const std::string &name, size_t size);
void SharedClose(void *view, size_t size);
void SharedRemove(const std::string &name); // nothing to remove on Windows

} // namespace support
