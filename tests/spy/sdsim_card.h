// The card both spy test programs trace against: SDSim, from the build's
// plug-in folder, in the scratch current directory's SDA folder, with one
// drive of 64 user and 8 protected blocks.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "plugin_dirs.h"
#include "support/library.h"
#include "support/process.h"

namespace vtt::spy {

inline ::testing::AssertionResult LaySdsimCard(const vtt::PluginDirs &dirs) {
    namespace fs = std::filesystem;
    const fs::path sdsim = fs::path(support::ExecutablePath()).parent_path().parent_path() / "plugins" /
                           (std::string("SDSim") + support::kLibExt);
    std::error_code ec;
    fs::copy_file(sdsim, fs::path(dirs.CurrentSda()) / sdsim.filename(), ec);
    if (ec) return ::testing::AssertionFailure() << "cannot copy " << sdsim << ": " << ec.message();
    std::ofstream(fs::path(dirs.CurrentSda()) / "SDSim.ini")
        << "[drive 1]\nimage = card.img\nuser_blocks = 64\nprotected_blocks = 8\n";
    return ::testing::AssertionSuccess();
}

} // namespace vtt::spy
