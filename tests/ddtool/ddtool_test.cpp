// ddtool as a user runs it, against SDSim: a write that does not fit, a read
// that fails, a Ctrl-C or a bad local file never costs the user data, and
// every refusal says what and why.
#include <filesystem>
#include <functional>
#include <chrono>
#include <fstream>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_kinds.h"
#include "helper_process.h"
#include "plugin_dirs.h"
#include "run_tool.h"
#include "shared_count_guard.h"
#include "sdsim.h"
#include "status.h"
#include "vantrell.h"
#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDrive = 1;
constexpr uint32_t kUserBlocks = 200; // more than one 64-block step of ddtool
constexpr uint32_t kBlock = SDSIM_BLOCK_SIZE;

std::string Beside(const std::string &name) {
    return (fs::path(support::ExecutablePath()).parent_path() / name).string();
}

std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
    return s;
}

void Save(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Load(const std::string &path) { return vtt::ReadTextFile(path); }

class DdtoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dirs_.Ok());
        const std::string sim = std::string("SDSim") + support::kLibExt;
        std::error_code ec;
        fs::copy_file((fs::path(Beside("")).parent_path().parent_path() / "plugins" / sim),
                      dirs_.CurrentSda() + support::kSep + sim, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::ofstream(dirs_.CurrentSda() + support::kSep + "SDSim.ini")
            << "[drive 1]\nimage = card.img\nuser_blocks = " << kUserBlocks
            << "\nprotected_blocks = 8\n";
    }

    static std::string Exe() { return Beside(std::string("ddtool") + support::kExeExt); }

    ddt::ToolRun Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        ddt::ToolRun r = ddt::RunTool(Exe(), args, env);
        std::string line = "$ ddtool"; // shown on failure
        for (const std::string &a : args) line += " " + a;
        r.output = line + "\n" + r.output;
        return r;
    }

    // The whole user area, as ddtool reads it.
    std::string Card() {
        const ddt::ToolRun r = Run({"read", "1", "card-now.bin"});
        EXPECT_EQ(0, r.exit) << r.output;
        return Load("card-now.bin");
    }

    // The scratch folder's files, SDA aside: a temporary file left behind shows here.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dirs_.Scratch()))
            if (e.path().filename() != "SDA") names.insert(e.path().filename().string());
        return names;
    }

    vtt::PluginDirs dirs_;
};

TEST_F(DdtoolTest, WriteThatDoesNotFitTheCardWritesNothing) {
    const std::string full = Bytes(kUserBlocks * kBlock, 1);
    Save("full.bin", full);
    ASSERT_EQ(0, Run({"write", "1", "full.bin"}).exit);

    Save("big.bin", Bytes(kUserBlocks * kBlock + 1, 2)); // one byte more: one block too many
    Save("small.bin", Bytes(4 * kBlock, 3));
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"write", "1", "big.bin"}},
        {{"write", "1", "small.bin", "--start", std::to_string(kUserBlocks - 3)}},
        {{"write", "1", "small.bin", "--start", std::to_string(kUserBlocks)}},
        {{"write", "1", "small.bin", "--blocks", std::to_string(kUserBlocks + 1)}},
        {{"write", "1", "small.bin", "--start", "0x7FFFFFFF"}},
    };
    for (const auto &c : cases) {
        const ddt::ToolRun r = Run(c.args);
        EXPECT_EQ(1, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("nothing written")) << r.output;
    }
    EXPECT_TRUE(Card() == full) << "a refused write changed the card";
}

TEST_F(DdtoolTest, FailedReadLeavesTheExistingFileAsItWas) {
    const std::string precious = "precious, not to be lost\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit;
        std::string said;
    } cases[] = {
        {{"--start", "300"}, {}, 1, "range error: block 300 is outside the user area"},
        {{"--start", std::to_string(kUserBlocks - 5), "--blocks", "10"}, {}, 1, "range error"},
        {{"--protected", "--start", "8"}, {}, 1, "range error"},
        // Interrupted after its first 64 blocks (the drive's 200 take four steps).
        {{}, {"DDTOOL_TEST_INTERRUPT_AFTER=1"}, 130, "interrupted after 64 of 200 blocks"},
    };
    for (const auto &c : cases) {
        Save("precious.txt", precious);
        std::vector<std::string> args{"read", "1", "precious.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ddt::ToolRun r = Run(args, c.env);
        EXPECT_EQ(c.exit, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("precious.txt is as it was")) << r.output;
        EXPECT_EQ(precious, Load("precious.txt")) << r.output;
        EXPECT_EQ(std::set<std::string>{"precious.txt"}, Files()) << r.output;
    }

    // The plug-in refusing part way: this process holds the drive's lock.
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDSysInit());
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    ASSERT_DD(DD_OK, DDLockDrive(h));
    const ddt::ToolRun r = Run({"read", "1", "precious.txt"});
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(1, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("DD_ERR_LOCKED_BY_OTHER")) << r.output;
    EXPECT_EQ(precious, Load("precious.txt"));
    EXPECT_EQ(std::set<std::string>{"precious.txt"}, Files()) << r.output;

    // And a read that succeeds replaces the file.
    EXPECT_EQ(0, Run({"read", "1", "precious.txt", "--blocks", "1"}).exit);
    EXPECT_EQ(std::string(kBlock, '\0'), Load("precious.txt"));
}

TEST_F(DdtoolTest, InterruptedWriteSaysWhichBlocksWereWritten) {
    const std::string before = Card(); // a fresh card: zeros
    const std::string data = Bytes(kUserBlocks * kBlock, 5);
    Save("data.bin", data);
    const ddt::ToolRun r = Run({"write", "1", "data.bin"}, {"DDTOOL_TEST_INTERRUPT_AFTER=1"});
    EXPECT_EQ(130, r.exit) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("blocks 0 to 63 of the user area were written (64 of 200); blocks 64 "
                            "to 199 were not"))
        << r.output;
    const std::string after = Card();
    ASSERT_EQ(data.size(), after.size());
    EXPECT_TRUE(after.compare(0, 64 * kBlock, data, 0, 64 * kBlock) == 0);
    EXPECT_TRUE(after.compare(64 * kBlock, std::string::npos, before, 64 * kBlock) == 0);
}

TEST_F(DdtoolTest, LocalFileProblemsNameTheFileAndExit3) {
    fs::create_directory("folder");
    Save("empty.bin", "");
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"write", "1", "folder"}, "folder: is a folder"},
        {{"write", "1", "empty.bin"}, "empty.bin: is empty"},
        {{"write", "1", "missing.bin"}, "missing.bin: no such file"},
        {{"read", "1", "folder"}, "folder: is a folder"},
        {{"raw", "DDSecureIdentify", "in=missing.bin", "0"}, "missing.bin: no such file"},
        {{"raw", "DDSecureIdentify", "in=folder", "0"}, "folder: is a folder"},
    };
    for (const auto &c : cases) {
        const ddt::ToolRun r = Run(c.args);
        EXPECT_EQ(3, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
    }
}

TEST_F(DdtoolTest, DriveNumbersOutside1To26AreRefused) {
    for (const char *drive : {"0", "27", "65537", "65541", "0x10001"}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"check", drive}, {"read", drive, "x.bin", "--blocks", "1"}}) {
            const ddt::ToolRun r = Run(args);
            EXPECT_EQ(2, r.exit) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("a drive is 1 to 26")) << r.output;
        }
    }
    EXPECT_EQ(0, Run({"check", "1"}).exit);
}

// Without SDSim.ini: the image goes to a folder of this user's alone, and
// every problem with it names the file.
TEST_F(DdtoolTest, DefaultImageIsPerUserAndItsErrorsNameIt) {
    fs::remove(dirs_.CurrentSda() + support::kSep + "SDSim.ini");
    const std::string tmp = dirs_.Scratch() + support::kSep + "tmp";
    fs::create_directory(tmp);
    const auto env = ddt::TempFolderEnv(tmp);
    ddt::ToolRun r = Run({"identify", "1"}, env);
    ASSERT_EQ(0, r.exit) << r.output;
    fs::path image;
    for (const auto &e : fs::recursive_directory_iterator(tmp))
        if (e.path().filename() == "SDSim-drive1.img") image = e.path();
    ASSERT_FALSE(image.empty()) << "no image under " << tmp;
    const fs::path own = image.parent_path();
    if (own != fs::path(tmp)) { // a folder of its own under a shared temporary folder
        EXPECT_EQ(fs::perms::owner_all, fs::status(own).permissions() & fs::perms::all);
        fs::permissions(own, fs::perms::all);
        r = Run({"identify", "1"}, env);
        EXPECT_EQ(1, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("is not a folder of this user's alone")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("SDSim-drive1.img")) << r.output;
        fs::permissions(own, fs::perms::owner_all);
    }

    // What is wrong with the image is told with its name.
    const struct {
        const char *what;
        void (*make)(const fs::path &);
        const char *said;
    } cases[] = {
        {"a folder", [](const fs::path &p) { fs::create_directory(p); }, "SDSIM_ERR_NO_IMAGE"},
        {"not an image", [](const fs::path &p) { Save(p.string(), std::string(600, 'x')); },
         "SDSIM_ERR_BAD_IMAGE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(image);
        c.make(image);
        r = Run({"identify", "1"}, env);
        EXPECT_EQ(1, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("SDSim: drive 1, image ")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("SDSim-drive1.img")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
    }

    // The login session's runtime folder comes first, where there is one.
    const std::string run = dirs_.Scratch() + support::kSep + "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    if (const auto runEnv = ddt::RuntimeFolderEnv(run); !runEnv.empty()) {
        r = Run({"identify", "1"}, runEnv);
        EXPECT_EQ(0, r.exit) << r.output;
        EXPECT_TRUE(fs::exists(fs::path(run) / "SDSim-drive1.img"));
    }
}

// What `ddtool read` does to each kind of target: a regular file is replaced
// whole and keeps its mode and owner, a link's file is replaced where it is,
// and what is not a regular file is written straight through.
TEST_F(DdtoolTest, ReadReplacesOnlyWhatShouldBeReplaced) {
    const std::string data = Bytes(kBlock, 9);
    Save("pattern.bin", data);
    ASSERT_EQ(0, Run({"write", "1", "pattern.bin"}).exit);
    fs::remove("pattern.bin");
    const bool posix = !support::IsWindowsBuild(), root = ddt::MayChangeOwners();
    const uint32_t other = ddt::OtherUser();
    int fifo = -1;
    auto noTemporary = [](const std::string &folder) {
        for (const auto &e : fs::directory_iterator(folder))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find(".ddtool-")) << e.path();
    };
    const struct Case {
        const char *what;
        const char *posixOnly; // why the case is skipped on Windows; null: on both
        std::function<std::string()> make; // the target's name
        std::function<void(const std::string &target, const ddt::ToolRun &)> check;
    } cases[] = {
        {"a file of another user, mode 0600", nullptr,
         [&] {
             Save("theirs.bin", "old");
             if (posix) {
                 EXPECT_TRUE(ddt::SetMode("theirs.bin", 0600));
             }
             if (root) {
                 EXPECT_TRUE(ddt::SetOwner("theirs.bin", other));
             }
             return std::string("theirs.bin");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             EXPECT_TRUE(Load(t) == data) << r.output;
             const ddt::FileInfo f = ddt::Inspect(t);
             EXPECT_EQ(ddt::FileInfo::Regular, f.kind);
             if (posix) {
                 EXPECT_EQ(0600u, f.mode) << "the card's data became readable by others";
             }
             if (root) {
                 EXPECT_EQ(other, f.owner);
             }
         }},
        {"a symbolic link to a file in another folder", "links need a privilege on Windows",
         [&] {
             fs::create_directory("elsewhere");
             Save("elsewhere/named.bin", "old");
             fs::create_symlink("elsewhere/named.bin", "link.bin");
             return std::string("link.bin");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             EXPECT_EQ(ddt::FileInfo::Link, ddt::Inspect(t).kind) << r.output;
             EXPECT_TRUE(Load("elsewhere/named.bin") == data) << r.output;
             noTemporary("elsewhere");
         }},
        {"a symbolic link to this process's stdout", "no /proc on Windows",
         [&] {
             fs::create_symlink("/proc/self/fd/1", "stdout.lnk");
             return std::string("stdout.lnk");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             EXPECT_EQ(ddt::FileInfo::Link, ddt::Inspect(t).kind) << r.output;
             EXPECT_NE(std::string::npos, r.output.find(data)) << "the block is not in the output";
         }},
        {"a FIFO", "no FIFOs on Windows",
         [&] {
             EXPECT_TRUE(ddt::MakeFifo("pipe"));
             fifo = ddt::OpenFifoReader("pipe");
             EXPECT_NE(-1, fifo);
             return std::string("pipe");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             EXPECT_EQ(ddt::FileInfo::Fifo, ddt::Inspect(t).kind) << r.output;
             EXPECT_TRUE(ddt::DrainFifo(fifo) == data) << r.output;
         }},
        {"a character device", nullptr,
         [&] {
             if (!posix) return std::string("NUL");
             // A node of our own as root; the system's own otherwise, which
             // ddtool could not replace anyway.
             if (root && ddt::MakeNullDevice("nulldev")) return std::string("nulldev");
             return std::string("/dev/null");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             if (posix) {
                 EXPECT_EQ(ddt::FileInfo::CharDevice, ddt::Inspect(t).kind) << r.output;
             }
         }},
        {"a file with a second hard link", nullptr,
         [&] {
             Save("first.bin", "old");
             std::error_code ec;
             fs::create_hard_link("first.bin", "second.bin", ec);
             EXPECT_FALSE(ec) << ec.message();
             return std::string("first.bin");
         },
         [&](const std::string &t, const ddt::ToolRun &r) {
             EXPECT_TRUE(Load(t) == data) << r.output;
             EXPECT_TRUE(Load("second.bin") == data) << "the other name keeps the old data\n" << r.output;
             EXPECT_EQ(2u, ddt::Inspect(t).links);
         }},
        {"-, standard output", nullptr, [] { return std::string("-"); },
         [&](const std::string &, const ddt::ToolRun &r) {
             EXPECT_NE(std::string::npos, r.output.find(data)) << "the block is not in the output";
             EXPECT_FALSE(fs::exists("-"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!posix && c.posixOnly) {
            std::printf("skipped on Windows: %s: %s\n", c.what, c.posixOnly);
            continue;
        }
        const std::string target = c.make();
        const ddt::ToolRun r = Run({"read", "1", target, "--blocks", "1"});
        EXPECT_EQ(0, r.exit) << r.output;
        c.check(target, r);
        noTemporary(".");
    }
}

// A planted link is not followed: one of another user in a folder open to
// all (as /tmp is) names a file the caller may read or write, not the
// other user (as the system's protected links rule, wherever it is off).
TEST_F(DdtoolTest, LinkPlantedByAnotherUserIsNotFollowed) {
    if (!ddt::MayChangeOwners()) GTEST_SKIP() << "making a link of another user needs root";
    const std::string secret = "root's own, not for the card\n", card = Card();
    Save("secret.txt", secret);
    ASSERT_TRUE(ddt::SetMode("secret.txt", 0600));
    fs::create_directory("shared");
    ASSERT_TRUE(ddt::SetMode("shared", 01777));
    fs::create_symlink("../secret.txt", "shared/planted");
    ASSERT_TRUE(ddt::SetOwner("shared/planted", ddt::OtherUser()));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"write", "1", "shared/planted"},
                                                 {"read", "1", "shared/planted", "--blocks", "1"}}) {
        const ddt::ToolRun r = Run(args);
        EXPECT_EQ(3, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("shared/planted: is a link of another user")) << r.output;
    }
    EXPECT_EQ(secret, Load("secret.txt"));
    EXPECT_TRUE(Card() == card) << "the secret went to the card";
}

// The temporary file of a read that was killed is owner-only, and the next
// read beside it removes it once its process has ended; one of a running
// process, or a link, is left alone.
TEST_F(DdtoolTest, KilledReadLeavesAnOwnerOnlyFileThatTheNextReadRemoves) {
    Save("image.bin", "old");
    const ddt::ToolRun killed = Run({"read", "1", "image.bin"}, {"DDTOOL_TEST_KILL_AFTER=1"});
    EXPECT_EQ(137, killed.exit) << killed.output;
    vtt::CountEndedStarts(1); // it ended while started
    EXPECT_EQ("old", Load("image.bin"));
    std::vector<std::string> left;
    for (const std::string &name : Files())
        if (name.find("image.bin.ddtool-") == 0) left.push_back(name);
    ASSERT_EQ(1u, left.size()) << killed.output;
    if (!support::IsWindowsBuild()) {
        EXPECT_EQ(0600u, ddt::Inspect(left[0]).mode);
    }
    // Leftovers are taken only once they have been still a while.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(left[0], old);
    const std::string running = "image.bin.ddtool-" + std::to_string(support::ProcessId()) + "-00000001.tmp";
    Save(running, "a live one");
    fs::last_write_time(running, old);
    const ddt::ToolRun r = Run({"read", "1", "image.bin", "--blocks", "1"});
    EXPECT_EQ(0, r.exit) << r.output;
    EXPECT_FALSE(fs::exists(left[0])) << r.output;
    EXPECT_TRUE(fs::exists(running)) << r.output;
    EXPECT_TRUE(Load("image.bin") == std::string(kBlock, '\0')) << r.output;
}

// A drive another process has locked is named as locked, not as a card of
// unknown size, by read and write alike.
TEST_F(DdtoolTest, LockedDriveIsToldAsLocked) {
    const std::string precious = "precious, not to be lost\n", card = Card();
    Save("precious.txt", precious);
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDSysInit());
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    ASSERT_DD(DD_OK, DDLockDrive(h));
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"read", "1", "precious.txt"}, "nothing read, precious.txt is as it was"},
        {{"read", "1", "precious.txt", "--blocks", "1"}, "nothing read, precious.txt is as it was"},
        {{"write", "1", "precious.txt"}, "nothing written"},
    };
    for (const auto &c : cases) {
        const ddt::ToolRun r = Run(c.args);
        EXPECT_EQ(1, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("drive 1 is locked by another process")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("cannot be told")) << r.output;
    }
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(precious, Load("precious.txt"));
    EXPECT_TRUE(Card() == card);
}

// ddtool plugins says why each file in an SDA folder is not used, and exits
// 1 when one of them serves no drive.
TEST_F(DdtoolTest, PluginsTellsWhyAPluginIsNotUsed) {
    const std::string sda = dirs_.CurrentSda() + support::kSep, ext = support::kLibExt;
    ddt::ToolRun r = Run({"plugins"});
    EXPECT_EQ(0, r.exit) << r.output; // SDSim alone, serving drive 1

    const std::string sim = sda + "SDSim" + ext;
    fs::copy_file(sim, sda + "libSDRam" + ext);
    r = Run({"plugins"});
    EXPECT_EQ(0, r.exit) << r.output; // passed over, not failing
    EXPECT_NE(std::string::npos, r.output.find("libSDRam" + ext + "\n          ignored: name does not match SD*" + ext))
        << r.output;

    Save(sda + "SDText" + ext, "not a library\n");
    fs::create_directory(sda + "SDDir" + ext);
    fs::copy_file(fs::path(Beside("")).parent_path().parent_path() / "plugins" / ("ddt_lookalike" + ext),
                  sda + "SDLookalike" + ext);
    r = Run({"plugins"});
    EXPECT_EQ(1, r.exit) << r.output;
    for (const std::string &said : {
             "SDDir" + ext + "\n          does not load: takes its slot, serves nothing\n          is a folder",
             "SDText" + ext + "\n          does not load: takes its slot, serves nothing\n          the loader says: ",
             std::string("exported as _Z9DDSysInitv: a C++ name"),
             std::string("exported as _Z6DDInitPjj: a C++ name"),
             std::string("3 plug-ins serve no drive"),
         })
        EXPECT_NE(std::string::npos, r.output.find(said)) << "missing: " << said << "\n" << r.output;
}

#ifdef VTT_OTHER_BITNESS_PLUGIN
// A plug-in of the other bitness is told as such, with the bitness of the
// process and of the library, and fails the check like any plug-in that
// does not load.
TEST_F(DdtoolTest, PluginsTellsAPluginOfTheOtherBitness) {
    const int own = 8 * static_cast<int>(sizeof(void *)), other = own == 64 ? 32 : 64;
    const std::string ext = support::kLibExt;
    fs::copy_file(fs::path(Beside("")).parent_path().parent_path() / "plugins" / VTT_OTHER_BITNESS_PLUGIN,
                  dirs_.CurrentSda() + support::kSep + "SDOther" + ext);
    ddt::ToolRun r = Run({"plugins"});
    EXPECT_EQ(1, r.exit) << r.output;
    const std::string bits = std::to_string(own) + "-bit process, " + std::to_string(own) + "-bit library";
    for (const std::string &said : {
             "bitness            " + bits,
             "SDOther" + ext + "\n          does not load: takes its slot, serves nothing\n"
                 "          the loader says: error 193",
             "a " + std::to_string(other) + "-bit plug-in, of the other bitness: this process and the library are " +
                 std::to_string(own) + "-bit",
             std::string("a plug-in must match the bitness of the process that loads it"),
             std::string("1 plug-in serves no drive"),
         })
        EXPECT_NE(std::string::npos, r.output.find(said)) << "missing: " << said << "\n" << r.output;
    r = Run({"plugins", "--json"});
    EXPECT_EQ(1, r.exit) << r.output;
    const nlohmann::json doc = nlohmann::json::parse(r.output.substr(r.output.find('{')), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.output;
    EXPECT_EQ(own, doc.value("process_bits", 0));
    EXPECT_EQ(own, doc.value("library_bits", 0));
}
#endif

// A plug-in in the current directory's SDA folder that serves the drive a
// system plug-in serves too takes it over, as documented: a normal set-up,
// told as such, with exit 0.
TEST_F(DdtoolTest, PluginsTakesAnOverriddenSystemPluginForNoFailure) {
    const std::string ext = support::kLibExt, sys = dirs_.SystemSda();
    fs::create_directories(sys);
    fs::copy_file(dirs_.CurrentSda() + support::kSep + "SDSim" + ext, sys + support::kSep + "SDSim" + ext);
    std::ofstream(sys + support::kSep + "SDSim.ini") << "[drive 1]\nimage = system-card.img\n";
    ddt::ToolRun r = Run({"plugins"});
    EXPECT_EQ(0, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("overridden: drive 1 is slot 0's")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("serves no drive")) << r.output;
    r = Run({"plugins", "--json"});
    EXPECT_EQ(0, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\"failing\":0")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\"overridden\":true")) << r.output;

    // What is wrong still is: a second plug-in file that does not load.
    Save(dirs_.CurrentSda() + support::kSep + "SDText" + ext, "not a library\n");
    r = Run({"plugins"});
    EXPECT_EQ(1, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("1 plug-in serves no drive")) << r.output;
}

// The answers of list, plugins, locks and watch depend on which copy of the
// library the process loaded: a ddtool beside its own vantrell.dll (as in
// the build folder) says so in each; one with no DLL beside it (the
// deployment rule) loads the system directory's and says nothing (Windows;
// natively there is no other copy).
TEST_F(DdtoolTest, EveryCommandThatReadsTheLocksWarnsOfASecondCopy) {
    const bool windows = support::IsWindowsBuild();
    const std::string warning = "warning: this process uses";
    std::string alone = Exe();
    if (windows) {
        alone = dirs_.Scratch() + support::kSep + "ddtool" + support::kExeExt;
        fs::copy_file(Exe(), alone);
    }
    const std::vector<std::string> commands[] = {
        {"locks"}, {"locks", "--all"}, {"list"}, {"plugins"}, {"watch", "--for", "1"}, {"check", "1"},
    };
    for (const auto &args : commands) {
        ddt::ToolRun r = Run(args);
        EXPECT_EQ(0, r.exit) << r.output;
        EXPECT_EQ(windows, r.output.find(warning) != std::string::npos) << r.output;
        r = ddt::RunTool(alone, args);
        EXPECT_EQ(0, r.exit) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find(warning)) << args[0] << ":\n" << r.output;
    }
    for (const char *command : {"locks", "list", "plugins"}) {
        ddt::ToolRun r = Run({command, "--json"});
        EXPECT_EQ(0, r.exit) << r.output;
        const size_t at = r.output.find("\"system_copy\":");
        ASSERT_NE(std::string::npos, at) << r.output;
        EXPECT_EQ(windows, r.output.compare(at + 14, 4, "null") != 0) << r.output;
        r = ddt::RunTool(alone, {command, "--json"});
        EXPECT_NE(std::string::npos, r.output.find("\"system_copy\":null")) << r.output;
    }
}

// Without vantrell.dll in the system directory the library does not start;
// list and plugins name the fix (Windows).
TEST_F(DdtoolTest, MissingSystemCopyNamesTheFix) {
    if (!support::IsWindowsBuild()) GTEST_SKIP() << "the system directory's copy is a Windows rule";
    const std::string system = support::SystemDir() + support::kSep + "vantrell.dll";
    struct Aside {
        std::string path;
        bool moved = false;
        ~Aside() {
            std::error_code ec;
            if (moved) fs::rename(path + ".ddtool-test", path, ec);
        }
    } aside{system};
    std::error_code ec;
    fs::rename(system, system + ".ddtool-test", ec);
    ASSERT_FALSE(ec) << system << ": " << ec.message();
    aside.moved = true;
    for (const char *command : {"list", "plugins"}) {
        const ddt::ToolRun r = Run({command});
        EXPECT_EQ(1, r.exit) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("DD_ERR_SYSTEM")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("copy vantrell.dll into the system directory "))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("\"Deploying on Windows\" in README.md")) << r.output;
    }
}

// A shared object under the library's name that it will not use (left by
// another user, or open to others) makes DDSysInit answer DD_ERR_SYSTEM;
// ddtool names the object, its owner and mode (POSIX).
TEST_F(DdtoolTest, ObjectInTheWayIsNamedWithItsOwner) {
    if (std::string(support::kLibExt) != ".so") GTEST_SKIP() << "POSIX shared memory objects only";
    // This program has the library loaded: its section's name gives the
    // installation's suffix, and its liveness file is one of the objects.
    std::ifstream maps("/proc/self/maps");
    std::string line, suffix;
    while (std::getline(maps, line) && suffix.empty()) {
        const size_t at = line.find("/dev/shm/VANTREL.");
        if (at != std::string::npos && line.find("VANTREL.a", at) == std::string::npos)
            suffix = line.substr(at + std::string("/dev/shm/VANTREL").size());
    }
    ASSERT_FALSE(suffix.empty()) << "the library's section is not mapped";
    const std::string alive = "/dev/shm/VANTREL.alive" + suffix;
    ASSERT_TRUE(fs::exists(alive)) << alive;
    // Open to others, as another user's object would be refused too; this
    // process has it open already and is not disturbed.
    fs::permissions(alive, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    struct Restore {
        std::string path;
        ~Restore() { fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write); }
    } restore{alive};

    ddt::ToolRun r = Run({"plugins"});
    EXPECT_EQ(1, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("in the way         " + alive + ": a file owned by ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("mode 0644")) << r.output;
    r = Run({"list"});
    EXPECT_NE(0, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("DD_ERR_SYSTEM")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("in the way: " + alive)) << r.output;
}

// --json on list, plugins and locks: one document each, parsed here, with
// the fields docs/ddtool-json.md promises.
TEST_F(DdtoolTest, JsonOutputOfListPluginsAndLocksParses) {
    using nlohmann::json;
    auto parse = [](const ddt::ToolRun &r) {
        // The document is stdout's one line; stderr may carry warnings.
        for (size_t at = 0; at < r.output.size();) {
            const size_t end = r.output.find('\n', at);
            const std::string line = r.output.substr(at, end - at);
            if (!line.empty() && line[0] == '{') return json::parse(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        ADD_FAILURE() << "no JSON document in: " << r.output;
        return json::object();
    };

    ddt::ToolRun r = Run({"list", "--json"});
    EXPECT_EQ(0, r.exit) << r.output;
    json doc = parse(r);
    EXPECT_EQ(1, doc["schema"]);
    EXPECT_EQ("list", doc["command"]);
    EXPECT_EQ("DD_OK", doc["sysinit"]["name"]);
    EXPECT_EQ(2u, doc["mask"]);
    ASSERT_EQ(1u, doc["drives"].size());
    EXPECT_EQ(1, doc["drives"][0]["drive"]);
    EXPECT_EQ(0, doc["drives"][0]["card_check"]["code"]);
    EXPECT_EQ(kUserBlocks, doc["drives"][0]["user_blocks"]);
    EXPECT_EQ(kBlock, doc["drives"][0]["block_size"]);

    const std::string sda = dirs_.CurrentSda() + support::kSep, ext = support::kLibExt;
    Save(sda + "SDText" + ext, "not a library\n");
    fs::copy_file(sda + "SDSim" + ext, sda + "libSDRam" + ext);
    r = Run({"plugins", "--json"});
    EXPECT_EQ(1, r.exit) << r.output;
    doc = parse(r);
    EXPECT_EQ("plugins", doc["command"]);
    EXPECT_EQ(true, doc["scan_runs"]);
    EXPECT_EQ(1, doc["failing"]);
    ASSERT_EQ(2u, doc["passes"].size());
    const json &first = doc["passes"][0];
    ASSERT_EQ(2u, first["plugins"].size()) << first.dump(2);
    const json &sim = first["plugins"][0], &text = first["plugins"][1];
    EXPECT_NE(std::string::npos, sim["path"].get<std::string>().find("SDSim"));
    EXPECT_EQ(true, sim["serves"]);
    EXPECT_EQ(23u, sim["exports"].size());
    ASSERT_EQ(1u, sim["lacks"].size());
    EXPECT_EQ("DDChangeSA", sim["lacks"][0]["entry"]);
    EXPECT_EQ("claimed", sim["answers"][0]["step"]);
    EXPECT_EQ(1, sim["answers"][0]["drive"]);
    EXPECT_EQ(false, text["loaded"]);
    EXPECT_TRUE(text["reason"].is_string());
    ASSERT_EQ(1u, first["ignored"].size());
    EXPECT_NE(std::string::npos, first["ignored"][0].get<std::string>().find("libSDRam"));
    ASSERT_EQ(1u, doc["drives"].size());
    EXPECT_EQ(sim["slot"], doc["drives"][0]["slot"]);

    // This process holds drive 1's lock while ddtool looks.
    uint32_t h = 0;
    ASSERT_DD(DD_OK, DDSysInit());
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    ASSERT_DD(DD_OK, DDLockDrive(h));
    r = Run({"locks", "--json", "--all"});
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
    EXPECT_EQ(0, r.exit) << r.output;
    doc = parse(r);
    EXPECT_EQ("locks", doc["command"]);
    ASSERT_EQ(26u, doc["drives"].size());
    EXPECT_EQ(true, doc["drives"][0]["locked"]);
    EXPECT_EQ(h, doc["drives"][0]["handle"]);
    EXPECT_EQ(true, doc["drives"][0]["holder_running"]);
    EXPECT_NE(0, doc["drives"][0]["proc_id"]);
    EXPECT_EQ(false, doc["drives"][1]["locked"]);
}

// Takes drive 1's lock for many of a watching tool's 20 ms rounds, frees
// it, and collects the tool's run.
static void LockOnceWhileItWatches(ddt::RunningTool &watch, uint32_t &h, ddt::ToolRun &r) {
    ASSERT_DD(DD_OK, DDSysInit());
    ASSERT_DD(DD_OK, DDInit(&h, kDrive));
    ASSERT_DD(DD_OK, DDLockDrive(h));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // many of its 20 ms rounds
    EXPECT_DD(DD_OK, DDUnlockDrive(h));
    r = ddt::FinishTool(watch);
    EXPECT_DD(DD_OK, DDFini(h));
    EXPECT_DD(DD_OK, DDSysFini());
}

// ddtool watch in a second process sees this process take and release
// drive 1's lock.
TEST_F(DdtoolTest, WatchTellsALockTakenAndReleased) {
    ddt::RunningTool watch =
        ddt::StartTool(Exe(), {"watch", "--interval", "20", "--changes", "2", "--for", "30000"});
    ASSERT_TRUE(watch.proc.Started());
    for (int i = 0; i < 2000 && vtt::ReadTextFile(watch.outPath).find("changes:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint32_t h = 0;
    ddt::ToolRun r;
    ASSERT_NO_FATAL_FAILURE(LockOnceWhileItWatches(watch, h, r));
    EXPECT_EQ(0, r.exit) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("drive 1: card check DD_OK")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("drive 1: locked by handle " + std::to_string(h) + " of ProcID"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("drive 1: lock released")) << r.output;
}

// watch --json: JSON Lines, the snapshot first, then each change, numbered
// from 1 without gaps; the lock's holder in both its changes.
TEST_F(DdtoolTest, WatchJsonFeedNumbersEveryChange) {
    ddt::RunningTool watch =
        ddt::StartTool(Exe(), {"watch", "--json", "--interval", "20", "--changes", "2", "--for", "30000"});
    ASSERT_TRUE(watch.proc.Started());
    bool ready = false;
    for (int i = 0; i < 2000 && !ready; ++i) {
        ready = vtt::ReadTextFile(watch.outPath).find("\"snapshot\"") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint32_t h = 0;
    ddt::ToolRun r;
    ASSERT_NO_FATAL_FAILURE(LockOnceWhileItWatches(watch, h, r));
    ASSERT_TRUE(ready) << "no snapshot within 20 s:\n" << r.output;
    EXPECT_EQ(0, r.exit) << r.output;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] != '{') continue; // stderr's warnings, in the same output
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_FALSE(lines.back().is_discarded()) << "not JSON: " << line << "\n" << r.output;
    }
    ASSERT_EQ(3u, lines.size()) << r.output;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(i + 1, lines[i]["seq"]) << r.output;
    const nlohmann::json &snap = lines[0];
    EXPECT_EQ("watch", snap["command"]);
    EXPECT_EQ("snapshot", snap["event"]);
    EXPECT_EQ(true, snap["locks_watched"]);
    ASSERT_EQ(1u, snap["drives"].size()) << r.output;
    EXPECT_EQ(kDrive, snap["drives"][0]["drive"]);
    EXPECT_EQ("DD_OK", snap["drives"][0]["card_check"]["name"]);
    EXPECT_EQ(false, snap["drives"][0]["locked"]);
    const char *events[] = {"lock_taken", "lock_freed"};
    for (int i = 0; i < 2; ++i) {
        const nlohmann::json &c = lines[static_cast<size_t>(i) + 1];
        EXPECT_EQ(events[i], c["event"]) << r.output;
        EXPECT_EQ(kDrive, c["drive"]);
        EXPECT_EQ(h, c["holder"]["handle"]) << r.output;
        EXPECT_NE(0, c["holder"]["proc_id"]) << r.output;
        EXPECT_EQ(true, c["holder"]["running"]) << r.output;
    }
    EXPECT_EQ(true, lines[1]["locked"]);
    EXPECT_EQ(false, lines[2]["locked"]);
}

} // namespace
