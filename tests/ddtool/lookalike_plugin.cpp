// A plug-in written without C linkage: its entry points are exported, but
// under their C++ names, so the library finds none of them.
#include "vantrell_plugin.h"

DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysInit() { return 0; }
DD_PLUGIN_EXPORT DDStatus DD_CALL DDInit(uint32_t *, uint32_t) { return 0; }
