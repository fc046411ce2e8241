/* msvc_consumer: an application built the MSVC way (clang-cl and lld-link
 * against vantrell.lib), with no C runtime at all, so that nothing but the
 * import library stands between it and vantrell.dll. It starts the library,
 * opens drive 1, writes blocks to the card, reads them back, compares, and
 * closes.
 *
 * It prints nothing (without a runtime there is no printf): the exit code
 * says which step failed, 0 when all of them worked.
 *
 *   clang-cl --target=i686-pc-windows-msvc /c /Od /GS- /Zl /I<prefix>/include msvc_consumer.c
 *   lld-link /entry:consumer_main /subsystem:console /nodefaultlib
 *            msvc_consumer.obj <prefix>/lib/vantrell.lib
 */
#include <sdsim.h>
#include <vantrell.h>

#define DRIVE  1u
#define BLOCKS 4u

enum Step {
    kOk = 0,
    kSysInit = 10,
    kEnum,
    kNotServed,
    kInit,
    kWrite,
    kRead,
    kDiffers,
    kFini,
    kSysFini,
};

static unsigned char out[BLOCKS * SDSIM_BLOCK_SIZE];
static unsigned char in[BLOCKS * SDSIM_BLOCK_SIZE];

/* The process's entry point, called by the loader with the process block. */
unsigned long __stdcall consumer_main(void *peb) {
    uint32_t mask = 0, handle = 0, i;
    (void)peb;

    if (DDSysInit() != DD_OK) return kSysInit;
    if (DDEnumSDDrive(&mask) != DD_OK) return kEnum;
    if (!(mask & (1u << DRIVE))) return kNotServed;
    if (DDInit(&handle, DRIVE) != DD_OK) return kInit;
    for (i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 13 + 5);
    if (DDSecureWrite((uintptr_t)out, 32, sizeof out, handle) != DD_OK) return kWrite;
    if (DDSecureRead((uintptr_t)in, 32, sizeof in, handle) != DD_OK) return kRead;
    for (i = 0; i < sizeof in; ++i)
        if (in[i] != out[i]) return kDiffers;
    if (DDFini(handle) != DD_OK) return kFini;
    if (DDSysFini() != DD_OK) return kSysFini;
    return kOk;
}
