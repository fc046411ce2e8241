// Named shared memory, backed by the paging file (named as
// object_namespace.cpp says).
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

// Opens a named mapping with a view of it, both held in a SharedBlock until SharedBlockClose; a
// failed open leaves out untouched.
bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out, bool &existed) {
    HANDLE mapping = MakeSharedMapping(name, size, existed);
    if (!mapping) return false;
    void *view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    out.object = mapping;
    out.view = view;
    out.size = size;
    return true;
}

void SharedBlockClose(SharedBlock &block) {
    if (block.view) UnmapViewOfFile(block.view);
    if (block.object) CloseHandle(block.object);
    // Clearing the fields makes a repeated close do nothing and lets a null view show that the
    // block is closed.
    block = SharedBlock{};
}

} // namespace vt::os
