// A session: the processes that have the library loaded at the same time.
// This program does not link the library, so it never takes part in a
// session itself; its helpers load the library one after another.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "library_objects.h"
#include "plugin_dirs.h"
#include "shared_view.h"
#include "status.h"
#include "test_plugin.h"
#include "vantrell.h"
#include "support/files.h"
#include "support/library.h"
#include "support/process.h"

namespace vtt {
namespace {

// The library loaded at run time, with the few functions the helpers use.
struct LoadedLibrary {
    support::Lib lib = nullptr;
    decltype(&DDSysInit) sysInit = nullptr;
    decltype(&DDSysFini) sysFini = nullptr;
    decltype(&DDInit) init = nullptr;
    decltype(&DDFini) fini = nullptr;
    decltype(&DDLockDrive) lockDrive = nullptr;
    decltype(&DDSecureRead) secureRead = nullptr;

    // The copy beside this program, or the file at `path`.
    explicit LoadedLibrary(std::string path = {}) {
        if (path.empty())
            path = (std::filesystem::path(support::ExecutablePath()).parent_path() / support::kLibraryName).string();
        lib = support::LoadLib(path);
        if (!lib) return;
        sysInit = reinterpret_cast<decltype(sysInit)>(support::LibSym(lib, "DDSysInit"));
        sysFini = reinterpret_cast<decltype(sysFini)>(support::LibSym(lib, "DDSysFini"));
        init = reinterpret_cast<decltype(init)>(support::LibSym(lib, "DDInit"));
        fini = reinterpret_cast<decltype(fini)>(support::LibSym(lib, "DDFini"));
        lockDrive = reinterpret_cast<decltype(lockDrive)>(support::LibSym(lib, "DDLockDrive"));
        secureRead = reinterpret_cast<decltype(secureRead)>(support::LibSym(lib, "DDSecureRead"));
    }
    // Left loaded: the helper process ends right after, and a library that
    // is unloaded while the process goes on leaves its semaphore objects
    // behind (they stay usable for threads still inside it at exit).
    ~LoadedLibrary() = default;
    bool Ok() const { return sysInit && sysFini && init && fini && lockDrive && secureRead; }
};

struct AttachReport {
    uint32_t procId = 0;       // NextProcID - 1 right after this process attached
    uint32_t countAtAttach = 0; // SysInitCount right after attach
    uint32_t lockStatus = 0;   // DDLockDrive on the report's drive
    uint32_t lockProcId = 0;   // ProcID the lock table records for that lock
};

std::string CurrentPlugin() {
    return support::CurrentDir() + support::kSep + "SDA" + support::kSep + "SDp" + support::kLibExt;
}

// Child: loads the library (the file args[3] if given), reports what it was
// given, locks drive args[2] through the plug-in <cwd>/SDA/SDp, then holds
// everything until args[1] exists. Writes its AttachReport to args[0].
VTT_HELPER(attach_and_hold) {
    const uint32_t drive = static_cast<uint32_t>(std::stoul(args.at(2)));
    TestPlugin plugin(CurrentPlugin());
    if (!plugin.Loaded()) return 10;
    plugin.ServeDrives({drive});

    auto library = std::make_unique<LoadedLibrary>(args.size() > 3 ? args[3] : std::string());
    if (!library->Ok()) return 11;
    SharedView view;
    if (!view.Found()) return 12;
    AttachReport r;
    r.procId = view.NextProcID() - 1;
    r.countAtAttach = view.SysInitCount();

    if (library->sysInit() != DD_OK) return 13;
    uint32_t h = 0;
    if (library->init(&h, drive) != DD_OK) return 14;
    r.lockStatus = library->lockDrive(h);
    r.lockProcId = view.LockProcID(drive);
    char text[128];
    std::snprintf(text, sizeof text, "%u %u %u %u", r.procId, r.countAtAttach, r.lockStatus, r.lockProcId);
    if (!WriteTextFile(args.at(0), text)) return 15;

    if (!WaitForFile(args.at(1))) return 16;
    library->fini(h);
    library->sysFini();
    return 0;
}

AttachReport ReadReport(const std::string &path) {
    AttachReport r;
    std::sscanf(ReadTextFile(path).c_str(), "%u %u %u %u", &r.procId, &r.countAtAttach, &r.lockStatus,
                &r.lockProcId);
    return r;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dirs.Ok());
        ASSERT_FALSE(dirs.AddCurrent("full", "SDp").empty());
    }
    std::string File(const std::string &name) const { return dirs.Scratch() + support::kSep + name; }

    PluginDirs dirs;
};

TEST_F(Session, ProcessesAttachingOneAfterAnotherGetProcIdsOneTwoThree) {
    std::unique_ptr<Child> children[3];
    for (uint32_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE("process " + std::to_string(k));
        const std::string report = File("report" + std::to_string(k));
        children[k - 1] = std::make_unique<Child>("attach_and_hold",
                                                  std::vector<std::string>{report, File("release"), std::to_string(k)});
        ASSERT_TRUE(children[k - 1]->Started());
        ASSERT_TRUE(WaitForFile(report)) << "no report";
        const AttachReport r = ReadReport(report);
        EXPECT_EQ(k, r.procId);
        EXPECT_EQ(k - 1, r.countAtAttach) << "SysInitCount when it attached";
        EXPECT_DD(DD_OK, r.lockStatus);
        EXPECT_EQ(k, r.lockProcId) << "the lock table records another ProcID";
    }
    WriteTextFile(File("release"), "go");
    for (auto &c : children) EXPECT_EQ(0, c->Wait());
}

TEST_F(Session, SessionWhoseLastProcessWasKilledStartsAfresh) {
    {
        Child first("attach_and_hold", {File("report1"), File("never"), "1"});
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(WaitForFile(File("report1")));
        EXPECT_EQ(1u, ReadReport(File("report1")).procId);
        EXPECT_EQ(-1, first.Wait(0)) << "killed while started and holding drive 1";
    }
    Child second("attach_and_hold", {File("report2"), File("release"), "1"});
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(WaitForFile(File("report2")));
    const AttachReport r = ReadReport(File("report2"));
    EXPECT_EQ(1u, r.procId) << "NextProcID was not reset";
    EXPECT_EQ(0u, r.countAtAttach) << "SysInitCount was not reset";
    EXPECT_DD(DD_OK, r.lockStatus) << "the killed process's lock survived";
    WriteTextFile(File("release"), "go");
    EXPECT_EQ(0, second.Wait());
}

// Child: loads the library file args[1], starts, opens a handle on drive
// args[2] and writes to args[0] what a card operation and DDLockDrive
// answer, then whom the lock table names for the drive.
VTT_HELPER(use_drive) {
    const uint32_t drive = static_cast<uint32_t>(std::stoul(args.at(2)));
    TestPlugin plugin(CurrentPlugin());
    if (!plugin.Loaded()) return 10;
    plugin.ServeDrives({drive});
    auto library = std::make_unique<LoadedLibrary>(args.at(1));
    if (!library->Ok()) return 11;
    SharedView view;
    if (!view.Found()) return 12;
    if (library->sysInit() != DD_OK) return 13;
    uint32_t h = 0;
    if (library->init(&h, drive) != DD_OK) return 14;
    const uint32_t read = library->secureRead(1, 2, 3, h);
    const uint32_t lock = library->lockDrive(h);
    char text[128];
    std::snprintf(text, sizeof text, "%u %u %u", read, lock, view.LockProcID(drive));
    if (!WriteTextFile(args.at(0), text)) return 15;
    library->fini(h);
    library->sysFini();
    return 0;
}

// One library file reached through a folder link (made by the build:
// <build>/library-link, to the folder this program loads its copy from) is
// one installation: its processes share the lock table, and each counts the
// others as alive however it spelled the file's path.
TEST_F(Session, OneFileReachedByTwoPathsIsOneInstallation) {
    namespace fs = std::filesystem;
    const std::string own =
        (fs::path(support::ExecutablePath()).parent_path() / support::kLibraryName).string();
    const std::string linked = BuildDir() + support::kSep + "library-link" + support::kSep + support::kLibraryName;
    std::error_code ec;
    ASSERT_TRUE(fs::equivalent(own, linked, ec)) << linked << " is not " << own;

    Child holder("attach_and_hold", {File("held"), File("release"), "2", own});
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(WaitForFile(File("held"))) << "the holder did not lock: exit " << holder.Wait(0);
    const AttachReport held = ReadReport(File("held"));
    ASSERT_DD(DD_OK, held.lockStatus);

    EXPECT_EQ(0, RunHelper("use_drive", {File("used"), linked, "2"}));
    uint32_t read = 0, lock = 0, owner = 0;
    EXPECT_EQ(3, std::sscanf(ReadTextFile(File("used")).c_str(), "%u %u %u", &read, &lock, &owner));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, read) << "a live holder's lock was read as a dead one's";
    EXPECT_DD(DD_ERR_ALREADY_LOCKED, lock) << "the lock was taken over from a live holder";
    EXPECT_EQ(held.procId, owner) << "the lock table names another process";

    WriteTextFile(File("release"), "go");
    EXPECT_EQ(0, holder.Wait());
}

// A service and a desktop program share the DLL's section, so they must
// share its guards and liveness tokens too: another process, whatever its
// session or user, finds them where a holder made them.
TEST_F(Session, AnotherProcessFindsAHoldersObjectsWhereEverySessionMeetsThem) {
    Child holder("attach_and_hold", {File("held"), File("release"), "1"});
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(WaitForFile(File("held"))) << "the holder did not lock: exit " << holder.Wait(0);
    const uint32_t procId = ReadReport(File("held")).procId;
    EXPECT_EQ("", LibraryObjectsAmiss("MS_ExHandleTbl", procId));
    EXPECT_EQ("", LibraryObjectsAmiss("MS_SysInitCountAndProcID", procId));
    WriteTextFile(File("release"), "go");
    EXPECT_EQ(0, holder.Wait());
}

// The shared objects' descriptors and mappings this process holds (POSIX):
// those whose target is in /dev/shm.
size_t SharedObjectsHeld() {
    namespace fs = std::filesystem;
    size_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("/dev/shm/", 0) == 0) ++n;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(" /dev/shm/") != std::string::npos) ++n;
    return n;
}

// Child: loads, starts, stops and unloads the library args[0] times; exit 0
// when what it holds of the shared objects stayed the same from the second
// load on (the first leaves what the next one finds and closes).
VTT_HELPER(load_and_unload) {
    const int rounds = std::stoi(args.at(0));
    size_t afterSecond = 0;
    for (int i = 0; i < rounds; ++i) {
        {
            LoadedLibrary l;
            if (!l.Ok()) return 100;
            if (l.sysInit() != DD_OK || l.sysFini() != DD_OK) return 101;
            support::FreeLib(l.lib);
        }
        if (i == 1) afterSecond = SharedObjectsHeld();
    }
    const size_t atEnd = SharedObjectsHeld();
    if (atEnd != afterSecond) {
        std::fprintf(stderr, "held %zu after the second load, %zu after the last\n", afterSecond, atEnd);
        return 1;
    }
    return 0;
}

TEST_F(Session, LoadingAndUnloadingManyTimesHoldsOneSetOfSharedObjects) {
    if (std::string(support::kLibExt) != ".so") GTEST_SKIP() << "Windows closes the objects when the DLL is freed";
    EXPECT_EQ(0, RunHelper("load_and_unload", {"40"}));
}

} // namespace
} // namespace vtt
