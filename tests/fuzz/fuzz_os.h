// What the fuzz target needs from the operating system: the control block of
// a plug-in file that the library loads (the same loaded instance), and
// reading files for the corpus runner.
#pragma once

#include <string>
#include <vector>

#include "test_plugin_control.h"

namespace vtfz {

extern const char kPluginExt[]; // ".so" or ".dll"
// Loads `path` (kept loaded for good, so that the library's loads share
// this instance) and returns its control block; null on failure.
tp::ControlBlock *LoadControl(const std::string &path);
std::string CurrentDir();
// Every regular file in `dir`, sorted, or `dir` itself when it is a file.
std::vector<std::string> InputFiles(const std::string &dir);

} // namespace vtfz
