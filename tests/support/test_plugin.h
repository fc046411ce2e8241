// A test's own reference to a loaded test plug-in, for its control block.
//
//   vtt::TestPlugin a(dirs.AddCurrent("full", "SDa"));   // load + control
//   a.ServeDrives({4, 5});
//   ASSERT_DD(DD_OK, DDSysInit());       // the library loads the same file
//   EXPECT_EQ(1u, a.Calls(tp::kDDSysInit));
//
// Loading the file the library loads (or will load) gives the same instance,
// so settings and records are shared with the library's copy. While this
// reference lives the plug-in stays loaded; Release() drops it, after which
// support::IsLoaded(path) tells whether the library still holds the plug-in.
#pragma once

#include <initializer_list>
#include <string>

#include "test_plugin_control.h"
#include "support/library.h"

namespace vtt {

class TestPlugin {
public:
    TestPlugin() = default;
    explicit TestPlugin(const std::string &path);
    ~TestPlugin() { Release(); }
    TestPlugin(TestPlugin &&other) noexcept;
    TestPlugin &operator=(TestPlugin &&other) noexcept;
    TestPlugin(const TestPlugin &) = delete;
    TestPlugin &operator=(const TestPlugin &) = delete;

    bool Loaded() const { return control_ != nullptr; }
    const std::string &Path() const { return path_; }
    tp::ControlBlock *operator->() const { return control_; }
    tp::ControlBlock &operator*() const { return *control_; }

    uint32_t Calls(tp::Entry e) const { return control_->calls[e].load(); }
    uintptr_t LastArg(tp::Entry e, uint32_t i) const { return control_->lastArgs[e][i].load(); }
    // DDSysDrive names these drives for indexes 0, 1, ... and then ends the
    // list.
    void ServeDrives(std::initializer_list<uint32_t> drives);
    void Release();

private:
    std::string path_;
    support::Lib lib_ = nullptr;
    tp::ControlBlock *control_ = nullptr;
};

} // namespace vtt
