// Win32 probe: the section is the loaded image's ".VANTREL" section; the
// semaphore blocks are named file mappings.
#include "probe.h"

#include <cstring>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace vtf {

vt::SharedSection *ProbeSection() {
    auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleA("vantrell.dll"));
    if (!base) return nullptr;
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    IMAGE_SECTION_HEADER *sec = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec)
        if (std::strncmp(reinterpret_cast<const char *>(sec->Name), ".VANTREL", 8) == 0)
            return reinterpret_cast<vt::SharedSection *>(base + sec->VirtualAddress);
    return nullptr;
}

vt::MSectBlock *ProbeMSect(const char *name) {
    const std::string object = std::string("ZPA_MSECT_MMF_") + name;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, object.c_str());
    if (!mapping) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(vt::MSectBlock));
    CloseHandle(mapping); // the view keeps the mapping alive
    return static_cast<vt::MSectBlock *>(view);
}

bool ProbeTakeAttachLock() { return false; }

} // namespace vtf
