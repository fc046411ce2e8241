// TestPlugin: load a test plug-in and reach its control block.
#include "test_plugin.h"

#include <utility>

#include "support/library.h"

namespace vtt {

// If the load fails, the entry is missing or it returns null, control_ stays null and Loaded() is
// false. A library that did load is still held then, until Release().
TestPlugin::TestPlugin(const std::string &path) : path_(path), lib_(support::LoadLib(path)) {
    if (!lib_) return;
    auto control = reinterpret_cast<tp::ControlFn>(support::LibSym(lib_, tp::kControlEntryName));
    control_ = control ? control() : nullptr;
}

// The default initialisers have already set the pointers to null, so the Release() inside the
// assignment has nothing to free.
TestPlugin::TestPlugin(TestPlugin &&other) noexcept { *this = std::move(other); }

TestPlugin &TestPlugin::operator=(TestPlugin &&other) noexcept {
    if (this != &other) {
        Release();
        path_ = std::move(other.path_);
        // Emptying `other` means that its destructor frees nothing, so the reference is given back
        // once.
        lib_ = std::exchange(other.lib_, nullptr);
        control_ = std::exchange(other.control_, nullptr);
    }
    return *this;
}

// {4, 5} fills indexes 0 and 1 with 4 and 5 and puts 0 at index 2 to end the list. A list that
// fills every index gets no end entry. The plug-in must be loaded.
void TestPlugin::ServeDrives(std::initializer_list<uint32_t> drives) {
    uint32_t i = 0;
    for (uint32_t d : drives) {
        control_->sysDriveResult[i] = 0;
        control_->sysDriveCell[i] = d;
        control_->sysDriveLeaveCell[i] = 0;
        ++i;
    }
    if (i < tp::kSysDriveIndexes) {
        control_->sysDriveResult[i] = 0;
        control_->sysDriveCell[i] = 0;
        control_->sysDriveLeaveCell[i] = 0;
    }
}

// Keeps path_, so Path() can still be passed to IsLoaded afterwards. A second call does no harm,
// as lib_ is null by then.
void TestPlugin::Release() {
    control_ = nullptr;
    support::FreeLib(std::exchange(lib_, nullptr));
}

} // namespace vtt
