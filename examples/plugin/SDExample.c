/* SDExample: the smallest plug-in that serves a drive. It serves drive 7,
 * whose card has the media ID "EXAMPLE7" and nothing else: every other card
 * operation answers EXAMPLE_ERR_NOT_SUPPORTED. Copy it into an SDA folder as
 * SDExample.so (Linux) or SDExample.dll (Windows). */
#include <string.h>

#define VANTRELL_PLUGIN_ENTRIES
#include <vantrell_plugin.h>

#define EXAMPLE_DRIVE 7u
#define EXAMPLE_HANDLE 1u
/* Codes of our own, outside the library's 0x1000 to 0x13FF. */
#define EXAMPLE_ERR_NOT_SUPPORTED 0x2101u
#define EXAMPLE_ERR_PARAM 0x2102u

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysInit(void) { return 0; }

/* Index 0 names the drive; index 1 ends the list. */
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysDrive(uint32_t index, uint32_t *cell) {
    *cell = index == 0 ? EXAMPLE_DRIVE : 0u;
    return 0;
}

DD_PLUGIN_EXPORT DDStatus DD_CALL DDChkSDCard(uint32_t drive, uintptr_t arg) {
    (void)arg;
    return (drive & 0xFFFFu) == EXAMPLE_DRIVE ? 0 : EXAMPLE_ERR_PARAM;
}

DD_PLUGIN_EXPORT DDStatus DD_CALL DDInit(uint32_t *cell, uint32_t drive) {
    if ((drive & 0xFFFFu) != EXAMPLE_DRIVE) return EXAMPLE_ERR_PARAM;
    *cell = EXAMPLE_HANDLE;
    return 0;
}

DD_PLUGIN_EXPORT DDStatus DD_CALL DDFini(uint32_t h) {
    return h == EXAMPLE_HANDLE ? 0 : EXAMPLE_ERR_PARAM;
}

/* The buffer and its length, which must hold the 8-byte ID. */
DD_PLUGIN_EXPORT DDStatus DD_CALL DDGetMID(uintptr_t buf, uintptr_t len, uint32_t h) {
    if (h != EXAMPLE_HANDLE || buf == 0 || len < 8) return EXAMPLE_ERR_PARAM;
    memcpy((void *)buf, "EXAMPLE7", 8);
    return 0;
}

/* The other mandatory entry points: exported, so that the drive is served,
 * but this card has nothing behind them. */
#define NOT_SUPPORTED(name, params, uses)                         \
    DD_PLUGIN_EXPORT DDStatus DD_CALL name params {               \
        uses;                                                     \
        return EXAMPLE_ERR_NOT_SUPPORTED;                         \
    }
NOT_SUPPORTED(DDIdentify,
              (uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
               uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10,
               uintptr_t a11, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6; (void)a7;
              (void)a8; (void)a9; (void)a10; (void)a11; (void)h)
NOT_SUPPORTED(DDSecureIdentify, (uintptr_t a1, uint32_t h), (void)a1; (void)h)
NOT_SUPPORTED(DDSecureRead, (uintptr_t a1, uintptr_t a2, uintptr_t a3, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)h)
NOT_SUPPORTED(DDSecureWrite, (uintptr_t a1, uintptr_t a2, uintptr_t a3, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)h)
NOT_SUPPORTED(DDReadPT, (uintptr_t a1, uintptr_t a2, uintptr_t a3, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)h)
NOT_SUPPORTED(DDWritePT, (uintptr_t a1, uintptr_t a2, uintptr_t a3, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)h)
NOT_SUPPORTED(DDReadMKB, (uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uint32_t h),
              (void)a1; (void)a2; (void)a3; (void)a4; (void)h)
NOT_SUPPORTED(DDSetChallenge, (uintptr_t a1, uint32_t h), (void)a1; (void)h)
NOT_SUPPORTED(DDGetChallenge, (uintptr_t a1, uint32_t h), (void)a1; (void)h)
NOT_SUPPORTED(DDSetResponse, (uintptr_t a1, uint32_t h), (void)a1; (void)h)
NOT_SUPPORTED(DDGetResponse, (uintptr_t a1, uint32_t h), (void)a1; (void)h)
