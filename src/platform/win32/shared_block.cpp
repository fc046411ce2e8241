// Named shared memory, backed by the paging file.
#include "platform/os.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {

bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out, bool &existed) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!mapping) return false;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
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
    block = SharedBlock{};
}

} // namespace vt::os
