// PluginDirs: scratch current directory and the system directory's SDA.
#include "plugin_dirs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace vtt {
namespace {

// Added to the SDA folder's own path, so the folder set aside stays in the same parent directory
// and moving it is a plain rename.
constexpr const char kKeptSuffix[] = ".kept-by-tests";

std::string Join(const std::string &dir, const std::string &name) {
    return dir + support::kSep + name;
}

// Parameterised tests have slashes in their names, which would make nested folders:
// "Sizes/Load.Works/3" becomes "Sizes_Load.Works_3". Outside a running test there is no test info,
// and the name is "unnamed".
std::string TestName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "unnamed";
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/') c = '_';
    return name;
}

} // namespace

// Climbs from the program's folder until a folder holds "plugins": for /b/bin/t it tries /b/bin,
// then /b. The root has no relative part, so the climb ends there at the latest, and the root is
// returned if nothing was found.
std::string BuildDir() {
    fs::path dir = fs::path(support::ExecutablePath()).parent_path();
    std::error_code ec;
    while (dir.has_relative_path() && !fs::is_directory(dir / "plugins", ec)) dir = dir.parent_path();
    return dir.string();
}

std::string PluginVariantFile(const std::string &variant) {
    return Join(Join(BuildDir(), "plugins"), "tp_" + variant + support::kLibExt);
}

PluginDirs::PluginDirs(const std::string &name) {
    std::error_code ec;
    // Has to be read before the current directory changes, as the destructor returns to it.
    home_ = support::CurrentDir();
    // Beside the program, so that programs in folders of their own running
    // side by side never share one.
    const std::string programDir = fs::path(support::ExecutablePath()).parent_path().string();
    scratch_ = Join(Join(programDir, "scratch"), name.empty() ? TestName() : name);
    fs::remove_all(scratch_, ec);
    // This call sets `ec` anew, so the check below is about creating the folder and not about the
    // removal before it.
    fs::create_directories(Join(scratch_, "SDA"), ec);
    if (ec || !support::SetCurrentDir(scratch_)) return;
    // The library spells the directory as the OS reports it.
    scratch_ = support::CurrentDir();

    // A folder left aside by a run that crashed goes back first.
    const std::string sys = SystemSda(), kept = sys + kKeptSuffix;
    // If both folders exist, `kept` is the original and `sys` is what the crashed run made, so
    // `sys` is the one to delete. This has to come before the step below, which needs the name
    // `kept` to be free.
    if (fs::exists(kept, ec)) {
        fs::remove_all(sys, ec);
        fs::rename(kept, sys, ec);
    }
    if (fs::exists(sys, ec)) {
        fs::rename(sys, kept, ec);
        if (ec) return;
        // Set only after the rename has worked, as it tells the destructor that there is a folder
        // to put back.
        systemSdaKept_ = true;
    }
    fs::create_directories(sys, ec);
    ok_ = !ec;
}

PluginDirs::~PluginDirs() {
    std::error_code ec;
    // The scratch folder has to stop being the current directory first, since Windows does not
    // remove a directory that a process is in.
    support::SetCurrentDir(home_);
    const std::string sys = SystemSda();
    // The test's folder goes first to free the name for the one that was set aside.
    fs::remove_all(sys, ec);
    if (systemSdaKept_) fs::rename(sys + kKeptSuffix, sys, ec);
    fs::remove_all(scratch_, ec);
}

std::string PluginDirs::CurrentSda() const { return Join(scratch_, "SDA"); }
std::string PluginDirs::SystemSda() const { return Join(support::SystemDir(), "SDA"); }

std::string PluginDirs::AddCurrent(const std::string &variant, const std::string &stem) {
    return AddPlugin(variant, CurrentSda(), stem + support::kLibExt);
}

std::string PluginDirs::AddSystem(const std::string &variant, const std::string &stem) {
    return AddPlugin(variant, SystemSda(), stem + support::kLibExt);
}

// A folder that could not be created shows up as a failed copy, so the one check at the end covers
// both steps. A file already there under that name is replaced.
std::string PluginDirs::AddPlugin(const std::string &variant, const std::string &dir,
                                  const std::string &fileName) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string path = Join(dir, fileName);
    fs::copy_file(PluginVariantFile(variant), path, fs::copy_options::overwrite_existing, ec);
    return ec ? std::string() : path;
}

std::string PluginDirs::AddTextFile(const std::string &dir, const std::string &fileName) {
    const std::string path = Join(dir, fileName);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << "not a library\n";
    return path;
}

std::string PluginDirs::AddFolder(const std::string &dir, const std::string &fileName) {
    std::error_code ec;
    const std::string path = Join(dir, fileName);
    fs::create_directories(path, ec);
    return ec ? std::string() : path;
}

} // namespace vtt
