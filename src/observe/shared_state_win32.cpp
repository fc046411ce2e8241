// Win32: the section is a section of the library's own image, which the
// loader maps shared into every process that loads the file; the semaphore
// blocks are named file mappings.
#include "observe/shared_state.h"

#include <cstring>
#include <string>

#include "msect/msect_names.h"
#include "platform/win32/win32_windows.h"

namespace vt::observe {

SharedSection *FindSharedSection(const void *code, bool, std::string *why) {
    HMODULE module = nullptr;
    if (!code || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     static_cast<const char *>(code), &module))
        return nullptr;
    auto *base = reinterpret_cast<unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *sec = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec)
        if (std::memcmp(sec->Name, ".VANTREL", IMAGE_SIZEOF_SHORT_NAME) == 0 &&
            sec->Misc.VirtualSize >= sizeof(SharedSection))
            return reinterpret_cast<SharedSection *>(base + sec->VirtualAddress);
    if (why) *why = "vantrell.dll has no .VANTREL section of the expected size";
    return nullptr;
}

void *MapSemaphoreBlock(const void *, const char *name, size_t size) {
    const std::string object = std::string(kMSectBlockPrefix) + name;
    HANDLE mapping = vt::os::OpenSharedMapping(object.c_str());
    if (!mapping) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    CloseHandle(mapping); // the view keeps the mapping alive
    return view;
}

bool HoldAttachLock(const void *) { return false; }

} // namespace vt::observe
