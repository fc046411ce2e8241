// Loading, starting, stopping and unloading one driver plug-in.
#include "driver/driver_module.h"

namespace vt {

// Names, resolves and tests a plug-in's entry points by expanding one list three times, so an
// index means the same entry throughout. Construction loads and starts the plug-in; destruction
// stops and unloads it.
const PluginEntryInfo kPluginEntryInfo[kPluginEntryCount] = {
#define VT_ENTRY_INFO(name, type, mandatory) {#name, mandatory},
    VT_PLUGIN_ENTRIES(VT_ENTRY_INFO)
#undef VT_ENTRY_INFO
};

DriverModule::DriverModule(const char *path) : library_(os::LibraryLoad(path)) {
    if (!library_) return;
    serves_ = true;
#define VT_ENTRY_RESOLVE(name, type, mandatory)                                 \
    entries_.name = reinterpret_cast<type>(os::LibrarySymbol(library_, #name)); \
    if (mandatory && !entries_.name) serves_ = false;
    // A missing mandatory entry only clears serves_: the lookup goes on, and DDSysInit, if found,
    // still runs.
    VT_PLUGIN_ENTRIES(VT_ENTRY_RESOLVE)
#undef VT_ENTRY_RESOLVE
    if (entries_.DDSysInit) entries_.DDSysInit();
}

DriverModule::~DriverModule() {
    // Comes before the unload, since the function lies inside the library.
    if (entries_.DDSysFini) entries_.DDSysFini();
    if (library_) os::LibraryFree(library_);
    entries_ = PluginEntries{};
}

bool DriverModule::Exports(uint32_t index) const {
    uint32_t i = 0;
    bool found = false;
#define VT_ENTRY_PRESENT(name, type, mandatory) \
    if (i++ == index) found = entries_.name != nullptr;
    VT_PLUGIN_ENTRIES(VT_ENTRY_PRESENT)
#undef VT_ENTRY_PRESENT
    return found;
}

} // namespace vt
