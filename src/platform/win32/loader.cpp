// Win32 loader hooks: the shared data section and DllMain.
#include "platform/core_hooks.h"
#include "platform/win32/win32_windows.h"
#include "state/shared_section.h"

namespace vt::os {
namespace {

// The image's ".VANTREL" section, marked shared: the loader maps the same
// 332 bytes into every process that loads this file. The alignment is
// given so that the compiler does not pad the section to a cache line.
__attribute__((section(".VANTREL"), shared, aligned(4))) SharedSection g_section = {{}, 0, kFirstProcID};

} // namespace

SharedSection *SharedSectionGet() { return &g_section; }

} // namespace vt::os

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return vt::ProcessAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        // At process exit (reserved non-null) the other threads are already
        // gone, possibly from inside a spin lock; at FreeLibrary none may
        // still be inside the library.
        if (reserved) vt::os::MarkOtherThreadsEnded();
        vt::ProcessDetach();
        vt::ProcessCloseObjects();
        return TRUE;
    default:
        return TRUE;
    }
}
