// The control block of a test plug-in file that the library loads (the
// same loaded instance).
#pragma once

#include <string>

#include "test_plugin_control.h"

namespace vtfz {

// Loads `path` (kept loaded for good, so that the library's loads share
// this instance) and returns its control block; null on failure.
tp::ControlBlock *LoadControl(const std::string &path);

} // namespace vtfz
