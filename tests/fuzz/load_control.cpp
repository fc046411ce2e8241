/*
 * Loads a plug-in through the support wrappers and calls its exported entry point for the control
 * block.
 */
#include "load_control.h"

#include "support/library.h"

namespace vtfz {

tp::ControlBlock *LoadControl(const std::string &path) {
    support::Lib lib = support::LoadLib(path);
    if (!lib) return nullptr;
    auto fn = reinterpret_cast<tp::ControlFn>(support::LibSym(lib, tp::kControlEntryName));
    return fn ? fn() : nullptr;
}

} // namespace vtfz
