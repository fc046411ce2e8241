// The SDA folders a test runs against.
//
// PluginDirs makes a fresh scratch folder with an empty SDA folder and makes
// it the current directory; it sets the system directory's SDA folder aside
// (the SDA folder beside the program natively, system32\SDA under Wine)
// so that the test starts with none; and it undoes all of that when it
// goes. Plug-in variants (see tests/plugins/test_plugin_control.h) are
// copied in under the names a test chooses:
//
//   vtt::PluginDirs dirs;                                 // in a fixture
//   std::string a = dirs.AddCurrent("full", "SDa");      // <cwd>/SDA/SDa.so
//   std::string b = dirs.AddSystem("nofini", "SDb");     // <sys>/SDA/SDb.so
//
// Returned paths are spelt as the library builds them (directory, SDA, name),
// so loading them gives the instance the library loaded. Tests that use
// PluginDirs touch machine-wide state and must run serially.
#pragma once

#include <string>

namespace vtt {

// The build folder: the nearest folder above the program that holds the
// test plug-ins (programs sit in <build>/bin or a folder below <build>).
std::string BuildDir();

// <build>/plugins/tp_<variant>.dll|.so
std::string PluginVariantFile(const std::string &variant);

class PluginDirs {
public:
    // `name` names the scratch folder; by default the running test's name.
    explicit PluginDirs(const std::string &name = {});
    ~PluginDirs();
    PluginDirs(const PluginDirs &) = delete;
    PluginDirs &operator=(const PluginDirs &) = delete;

    bool Ok() const { return ok_; }
    const std::string &Scratch() const { return scratch_; }
    std::string CurrentSda() const;
    std::string SystemSda() const;

    // Copies variant `variant` to <cwd>/SDA/<stem><ext> or <sys>/SDA/...;
    // returns the path, empty on failure.
    std::string AddCurrent(const std::string &variant, const std::string &stem);
    std::string AddSystem(const std::string &variant, const std::string &stem);
    // Copies a variant to any folder under the file name `fileName`.
    std::string AddPlugin(const std::string &variant, const std::string &dir,
                          const std::string &fileName);
    // A plain file or a folder under a name the scan will try to load.
    std::string AddTextFile(const std::string &dir, const std::string &fileName);
    std::string AddFolder(const std::string &dir, const std::string &fileName);

private:
    bool ok_ = false;
    std::string home_;    // current directory before the test
    std::string scratch_; // the test's scratch folder
    bool systemSdaKept_ = false;
};

} // namespace vtt
