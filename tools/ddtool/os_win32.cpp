// Win32 pieces of ddtool: console test, the loaded library, and its shared
// section, which is a section of the DLL's own image.
#include <cstring>
#include <io.h>

#include "ddtool.h"
#include "frame/shared_section.h"
#include "platform/win32_windows.h"

namespace ddtool {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

const void *LibraryCode() {
    HMODULE lib = GetModuleHandleA("vantrell.dll");
    return lib ? reinterpret_cast<const void *>(GetProcAddress(lib, "DDSysInit")) : nullptr;
}

// The loader maps the ".VANTREL" section of the one vantrell.dll file into
// every process that loads it; this process has, so the section's place in
// the image, from the PE section table, is the live shared data.
const void *ViewSharedSection(std::string &why) {
    const auto *base = reinterpret_cast<const unsigned char *>(GetModuleHandleA("vantrell.dll"));
    if (!base) {
        why = "vantrell.dll is not loaded";
        return nullptr;
    }
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *sec = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
        if (std::memcmp(sec->Name, ".VANTREL", IMAGE_SIZEOF_SHORT_NAME) != 0) continue;
        if (sec->Misc.VirtualSize < sizeof(vt::SharedSection)) break;
        return base + sec->VirtualAddress;
    }
    why = "vantrell.dll has no .VANTREL section of the expected size";
    return nullptr;
}

} // namespace ddtool
