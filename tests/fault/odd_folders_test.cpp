// Plug-in folders full of things that are not plug-ins, or too many of
// them: the scan skips what cannot load, and the library goes on working
// with the plug-in that can.
#include <filesystem>
#include <fstream>

#include "library_fixture.h"
#include "support/files.h"
#include "support/library.h"

namespace vtt {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kDrive = 7;

using OddFolders = LibraryTest;

// Start, survey, open, lock, a card operation, unlock, close, stop.
void ExpectWorkingCycle(TestPlugin &good) {
    ASSERT_DD(DD_OK, DDSysInit());
    uint32_t mask = 0;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    EXPECT_EQ(1u << kDrive, mask & (1u << kDrive)) << "the good plug-in does not serve its drive";
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    EXPECT_DD(DD_OK, DDLockDrive(h));
    const uint32_t before = good.Calls(tp::kDDGetMID);
    EXPECT_DD(DD_OK, DDGetMID(1, 2, h));
    EXPECT_LE(before + 1, good.Calls(tp::kDDGetMID));
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
}

std::string Copy(const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? std::string() : to;
}

TEST_F(OddFolders, EntriesThatAreNoPluginsAreSkipped) {
    const std::string sda = dirs.CurrentSda();
    const std::string ext = support::kLibExt;
    const std::string real = PluginVariantFile("full");
    TestPlugin good(dirs.AddCurrent("full", "SDgood"));
    ASSERT_TRUE(good.Loaded());
    good.ServeDrives({kDrive});

    // A folder, with a real plug-in inside it.
    const std::string folder = dirs.AddFolder(sda, "SDfolder" + ext);
    ASSERT_FALSE(folder.empty());
    Copy(real, folder + support::kSep + "SDinner" + ext);
    // Empty, truncated and text files.
    std::ofstream(sda + support::kSep + "SDempty" + ext).close();
    // Cut short: the loader would map segments past the end.
    const uintmax_t whole = fs::file_size(real);
    for (uintmax_t size : {uintmax_t{16}, uintmax_t{64}, uintmax_t{4096}, whole / 2, whole - 1}) {
        const std::string cut = Copy(real, sda + support::kSep + "SDcut" + std::to_string(size) + ext);
        ASSERT_FALSE(cut.empty());
        fs::resize_file(cut, size);
    }
    dirs.AddTextFile(sda, "SDtext" + ext);
    // A real plug-in under a name with a space and non-ASCII bytes, and one
    // nobody may read (root reads it all the same).
    Copy(real, sda + support::kSep + "SD odd \xC3\xA9" + ext);
    const std::string locked = Copy(real, sda + support::kSep + "SDlocked" + ext);
    std::error_code ec;
    fs::permissions(locked, fs::perms::none, ec);
    // Links that go nowhere, to themselves, to a folder and to the good
    // plug-in, where the platform has them.
    fs::create_symlink(sda + support::kSep + "missing" + ext, sda + support::kSep + "SDdangling" + ext, ec);
    fs::create_symlink(sda + support::kSep + "SDloop" + ext, sda + support::kSep + "SDloop" + ext, ec);
    fs::create_directory_symlink(folder, sda + support::kSep + "SDtofolder" + ext, ec);
    fs::create_symlink(good.Path(), sda + support::kSep + "SDalias" + ext, ec);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("start and stop " + std::to_string(round + 1));
        ExpectWorkingCycle(good);
    }
    EXPECT_FALSE(support::IsLoaded(folder + support::kSep + "SDinner" + ext)) << "a folder's content was loaded";
    fs::permissions(locked, fs::perms::owner_all, ec);
}

// More plug-ins than the 128 slots, all loadable: the first 128 in search
// order are loaded, the rest ignored, and the library works as before.
TEST_F(OddFolders, PluginsBeyondTheHundredAndTwentyEighthAreIgnored) {
    TestPlugin good(dirs.AddCurrent("full", "SD000good"));
    ASSERT_TRUE(good.Loaded());
    good.ServeDrives({kDrive});
    std::vector<std::string> extra;
    for (int i = 1; i <= 131; ++i) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "SD%03d", i);
        extra.push_back(dirs.AddCurrent("full", stem));
        ASSERT_FALSE(extra.back().empty());
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("start and stop " + std::to_string(round + 1));
        ASSERT_DD(DD_OK, DDSysInit());
        // The search order is the platform's: count instead of naming.
        size_t loaded = 0;
        for (const std::string &p : extra) loaded += support::IsLoaded(p);
        EXPECT_EQ(127u, loaded) << "slots beside the good plug-in's";
        EXPECT_DD(DD_OK, DDSysFini());
        ExpectWorkingCycle(good);
    }
    for (const std::string &p : extra) EXPECT_FALSE(support::IsLoaded(p)) << p << " stayed loaded";
}

} // namespace
} // namespace vtt
