// The control block of an SDADV plug-in file that the library loads (the
// same loaded instance).
#pragma once

#include <string>

#include "adversary.h"

namespace vtfz {

// Loads `path` (kept loaded for good, so that the library's loads share
// this instance) and returns its control block; null on failure.
adv::Control *LoadControl(const std::string &path);

} // namespace vtfz
