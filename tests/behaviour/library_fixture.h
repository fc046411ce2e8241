// Fixture for tests of the linked library: fresh SDA folders (PluginDirs),
// and a process left uninitialised for the next test whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include "plugin_dirs.h"
#include "status.h"
#include "test_plugin.h"
#include "vantrell.h"

namespace vtt {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dirs.Ok()) << "cannot set up the scratch folders"; }
    void TearDown() override {
        for (uint32_t h = 1; h <= DD_MAX_HANDLES; ++h) DDFini(h);
        DDSysFini();
    }

    PluginDirs dirs;
};

} // namespace vtt
