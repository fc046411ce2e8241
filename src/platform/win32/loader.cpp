// Win32 loader hooks: DllMain. The shared data section is the core's
// (SharedSectionImage, marked VT_IMAGE_SHARED_SECTION in core_hooks.h).
#include "platform/core_hooks.h"
#include "platform/win32/win32_windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return vt::ProcessAttach(vt::SharedSectionImage()) ? TRUE : FALSE;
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
