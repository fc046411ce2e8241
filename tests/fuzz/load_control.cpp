#include "load_control.h"

#include "support/library.h"

namespace vtfz {

adv::Control *LoadControl(const std::string &path) {
    support::Lib lib = support::LoadLib(path);
    if (!lib) return nullptr;
    auto fn = reinterpret_cast<adv::ControlFn>(support::LibSym(lib, adv::kControlName));
    return fn ? fn() : nullptr;
}

} // namespace vtfz
