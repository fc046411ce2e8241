// Win32 backend of support/shared_memory.h (also run under Wine).
#include "support/shared_memory.h"

#include "platform/win32/win32_windows.h"

namespace support {

void *MapSharedFile(const std::string &path, size_t size, bool create) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
    CloseHandle(file);
    if (!mapping) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    CloseHandle(mapping);
    return view;
}

// A view keeps its mapping alive, so the mapping handle is closed at once,
// except by the creator, which must keep the object in existence until the
// helpers have opened it; that handle is left to process exit.
void *SharedCreate(const std::string &name, size_t size) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), name.c_str());
    if (!m) return nullptr;
    return MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

void *SharedOpen(const std::string &name, size_t size) {
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!m) return nullptr;
    void *view = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, size);
    CloseHandle(m);
    return view;
}

void SharedClose(void *view, size_t) { UnmapViewOfFile(view); }
void SharedRemove(const std::string &) {}

} // namespace support
