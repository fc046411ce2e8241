// Win32: the caller's memory read through ReadProcessMemory on this
// process, which fails on an address that is not readable instead of
// raising an access violation.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "spy_os.h"

namespace spy::os {

bool CopyOwnMemory(uintptr_t address, void *into, size_t n) {
    if (n == 0) return true;
    if (address == 0) return false;
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), into, n, &got) && got == n;
}

} // namespace spy::os
