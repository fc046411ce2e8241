/* A plug-in source in plain C against the entry-point prototypes: built as
 * C89 and C99 with warnings as errors, so the header stays clean for both. */
#define VANTRELL_PLUGIN_ENTRIES
#include "vantrell_plugin.h"

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysInit(void) { return 0; }

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysDrive(uint32_t index, uint32_t *cell) {
    *cell = index == 0 ? 3u : 0u;
    return 0;
}

/* A card operation this plug-in does not support, as the guide shows. */
DD_PLUGIN_EXPORT DDStatus DD_CALL DDReadMKB(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                            uint32_t h) {
    (void)a1, (void)a2, (void)a3, (void)a4, (void)h;
    return 0x2001u;
}
