// DriverModule: one loaded driver plug-in and its entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/plugin_entries.h"
#include "platform/os.h"
#include "vantrell_plugin.h"

namespace vt {

// The plug-in's entry points; null where not exported.
struct PluginEntries {
#define VT_ENTRY_FIELD(name, type, mandatory) type name;
    VT_PLUGIN_ENTRIES(VT_ENTRY_FIELD)
#undef VT_ENTRY_FIELD
};

// Whether an entry point is mandatory, by member: a serving module has every
// mandatory entry, so calls to them need no test. Inline: an explicit
// specialisation is otherwise defined in every file that includes this one.
template <auto Entry> inline constexpr bool kMandatoryEntry = false;
#define VT_ENTRY_MANDATORY(name, type, mandatory) \
    template <> inline constexpr bool kMandatoryEntry<&PluginEntries::name> = mandatory;
VT_PLUGIN_ENTRIES(VT_ENTRY_MANDATORY)
#undef VT_ENTRY_MANDATORY

struct PluginEntryInfo {
    const char *name;
    bool mandatory;
};
// Names and kinds of the entry points, in lookup order.
extern const PluginEntryInfo kPluginEntryInfo[kPluginEntryCount];

class DriverModule {
public:
    // Loads the plug-in and calls its DDSysInit. A library that fails to
    // load leaves every entry null and nothing is called.
    explicit DriverModule(const char *path);
    // Calls a present DDSysFini and unloads the library.
    ~DriverModule();
    DriverModule(const DriverModule &) = delete;
    DriverModule &operator=(const DriverModule &) = delete;

    bool Loaded() const { return library_ != nullptr; }
    // True when the library loaded and exports every mandatory entry point:
    // only such a plug-in is asked for drives, so only such a plug-in is
    // ever called for a handle or a drive.
    bool Serves() const { return serves_; }
    // Whether entry `index` (lookup order) is exported.
    bool Exports(uint32_t index) const;

    // Forwarding to one entry point. An absent optional entry answers
    // DD_ERR_NOT_SUPPORTED; a serving module has every mandatory one.
    template <auto Entry, typename... Args> DDStatus Call(Args... args) const {
        auto fn = entries_.*Entry;
        if constexpr (!kMandatoryEntry<Entry>)
            if (!fn) return DD_ERR_NOT_SUPPORTED;
        return fn(args...);
    }
    // Absent DDLockDrive and DDUnlockDrive count as success.
    DDStatus LockDrive(uint32_t h) const {
        return entries_.DDLockDrive ? entries_.DDLockDrive(h) : DD_OK;
    }
    DDStatus UnlockDrive(uint32_t h) const {
        return entries_.DDUnlockDrive ? entries_.DDUnlockDrive(h) : DD_OK;
    }
    DDStatus Init(uint32_t *cell, uint32_t drive) const { return entries_.DDInit(cell, drive); }
    DDStatus Fini(uint32_t h) const { return entries_.DDFini(h); }
    DDStatus SysDrive(uint32_t index, uint32_t *cell) const {
        return entries_.DDSysDrive(index, cell);
    }
    DDStatus ChkSDCard(uint32_t drive, uintptr_t arg) const {
        return entries_.DDChkSDCard(drive, arg);
    }

    // Where the entry points lie in a module, for the card operations'
    // assembly entries (api/card_op_entry.h).
    static constexpr std::size_t EntriesOffset() { return offsetof(DriverModule, entries_); }

private:
    os::Handle library_ = nullptr;
    PluginEntries entries_{};
    bool serves_ = false;
};

} // namespace vt
