// The name prefixes of a semaphore's two kernel objects: its wake event is
// "ZPA_MSECT_EVT_<name>", its shared block "ZPA_MSECT_MMF_<name>". Tools and
// tests that reach a semaphore from outside take the names from here.
#pragma once

namespace vt {

inline constexpr char kMSectEventPrefix[] = "ZPA_MSECT_EVT_";
inline constexpr char kMSectBlockPrefix[] = "ZPA_MSECT_MMF_";

} // namespace vt
