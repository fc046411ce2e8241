/* A plug-in built against the installed package: vantrell::plugin gives the
 * headers and nothing to link, since the library loads a plug-in. */
#define VANTRELL_PLUGIN_ENTRIES
#include <vantrell_plugin.h>

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysInit(void) { return 0; }

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysDrive(uint32_t index, uint32_t *cell) {
    *cell = index == 0 ? 7u : 0u;
    return 0;
}
