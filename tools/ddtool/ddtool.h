// ddtool: shared pieces of the commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vantrell.h"

namespace ddtool {

// Exit codes.
constexpr int kExitOk = 0;      // everything succeeded
constexpr int kExitFailed = 1;  // a call returned a failure status, or data differed
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitHost = 3;    // a file on this side could not be read or written

using Args = std::vector<std::string>;

// "DD_ERR_NOT_INIT (0x1082)"; SDSim's own codes by their SDSim names.
std::string StatusText(DDStatus status);
// Prints "<what>: <status text>" to stdout (DD_OK) or stderr (other codes).
DDStatus Report(const std::string &what, DDStatus status);

// Whole-string numbers: decimal or 0x hex.
bool ParseU64(const std::string &text, uint64_t &out);
bool ParseU32(const std::string &text, uint32_t &out);
// A drive number, 1 to 26; anything else is refused with a message.
bool ParseDrive(const std::string &text, uint32_t &drive);

// Options of the form --name or --name VALUE after the positional arguments.
struct Options {
    Args positional;
    std::vector<std::pair<std::string, std::string>> named; // value empty for flags
    bool Has(const std::string &name) const;
    // False (and a message) when the option is there but not a number.
    bool Number(const std::string &name, uint64_t &out, bool &given) const;
};
// `valued` lists the options that take a value; anything else starting with
// "--" is a flag that must be in `flags`. False on an unknown option.
bool ParseOptions(const Args &args, const Args &valued, const Args &flags, Options &out);

// Warns on stderr when the loaded library is not the system directory's copy
// (once per process: every command whose answer depends on the copy calls it).
void WarnOfOtherCopy();

// Why the library's plug-in scan cannot run and what fixes it; empty when it
// can. Requires vt::os::AnchorTo(LibraryCode()) first.
std::string ScanFix();

// Why DDSysInit in this process answers DD_ERR_SYSTEM while processes of the
// other bitness have the library started: lines naming the reason and each
// of those processes (pid, program), the last a pointer to the README;
// empty when none is started. `processes` receives them, if given.
struct OtherBitnessProcess {
    uint32_t pid, bits;
    std::string program;
};
std::vector<std::string> OtherBitnessRefusal(std::vector<OtherBitnessProcess> *processes = nullptr);

int Usage(const std::string &command); // prints the command's help to stderr, returns kExitUsage
void PrintHelp(const std::string &command); // to stdout

// DDSysInit, then DDInit on a drive; undone in reverse by the destructor.
class Session {
public:
    // Reports each failing step; Ok() tells whether the handle is open.
    explicit Session(uint32_t drive);
    // Only the library, no handle.
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool Ok() const { return ok_; }
    uint32_t Handle() const { return handle_; }
    DDStatus Failure() const { return failure_; }

private:
    bool started_ = false, ok_ = false;
    uint32_t handle_ = 0;
    DDStatus failure_ = DD_OK;
};

// What DDIdentify reports, in SDSim's cell layout.
struct CardIdentity {
    uint32_t drive, blockSize, userBlocks, protectedBlocks, mkbBytes, manufacturer, oem,
        revision, serial, date, flags;
};
DDStatus Identify(uint32_t handle, CardIdentity &out);

// Progress of a long transfer: a bar on a terminal, nothing otherwise.
class Progress {
public:
    Progress(const std::string &what, uint64_t total);
    ~Progress() { Finish(); }
    void Update(uint64_t done);
    // Ends the bar's line, so that what is printed next starts on its own.
    void Finish();

private:
    std::string what_;
    uint64_t total_;
    bool shown_;
    int lastPercent_ = -1;
};

// ---- Local files (local_file.cpp, local_path_*.cpp, output_file_*.cpp) ----
// The whole of a regular file; false with a message naming the file when it
// is missing, a folder, unreadable, (unless `emptyOk`) empty, or reached
// through a link another user planted in a folder open to all.
bool ReadLocalFile(const std::string &path, bool emptyOk, std::vector<uint8_t> &out);
// The regular file at `path` opened for reading, or null with the reason in
// `why` (platform part of ReadLocalFile).
std::FILE *OpenLocalInput(const std::string &path, std::string &why);

// Where ddtool puts bytes for the user, by what the target is:
// - a regular file is replaced only when complete: the bytes go to an
//   owner-only temporary file beside it, which Commit() renames over it
//   with the old file's mode and owner. Until then, and if anything fails,
//   the target keeps what it had; the destructor removes the temporary;
// - a file with other hard links is written in place by Commit(), from
//   that temporary, so that every name keeps showing the same file;
// - a link is followed: the file it names is the target, in its folder;
// - "-" (standard output), a device, FIFO or socket is written straight
//   through, as the bytes come.
// Open() also removes temporary files that ddtool processes which no longer
// run left in the target's folder.
class OutputFile {
public:
    explicit OutputFile(const std::string &target);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // False with a message naming the target when it cannot be written.
    bool Open();
    bool Write(const uint8_t *data, size_t n);
    bool Commit();
    // What the target holds after a failure before Commit(), for messages:
    // "<target> is as it was", or what already went to it.
    std::string AfterFailure() const;
    // Whether the bytes go to this process's standard output (messages
    // then go to stderr).
    bool IsStdout() const;

    struct State; // per platform

private:
    std::string target_;
    State *state_ = nullptr;
};

// ---- Ctrl-C during transfers (interrupt.cpp) --------------------------------
// Makes SIGINT and SIGTERM set a flag instead of ending the process, so that
// a transfer can stop between two calls and say how far it got.
void CatchInterrupts();
bool Interrupted();
// Called after each transfer step; in tests, DDTOOL_TEST_INTERRUPT_AFTER=N
// raises SIGINT after the N-th step, as a Ctrl-C at that moment would.
void StepDone();
constexpr int kExitInterrupted = 130; // as a shell reports a Ctrl-C

// ---- Platform pieces (os_posix.cpp, os_win32.cpp) --------------------------
bool StdoutIsTerminal();
// An address inside the loaded vantrell library, for os::AnchorTo and for
// finding its shared section; null if it is not loaded.
const void *LibraryCode();
// The file the loaded library was loaded from; empty if it cannot be told.
std::string LoadedLibraryPath();
// The loaded library's version and where the figure comes from ("version
// resource" on Windows, "package" on POSIX); empty if it cannot be told.
std::string LibraryVersion(std::string &source);
// On Windows, the copy of the library in the system directory when the
// process loaded another one (two copies keep two lock tables); else empty.
std::string OtherSystemCopy();
// What to do when the library's own file is missing from `systemDir`.
std::string MissingLibraryFix(const std::string &systemDir);

// The library's named objects that exist but that it will not use, each as
// a line naming the object, its owner and mode: left by another user, or
// open to others (POSIX; the library then answers DD_ERR_SYSTEM). Requires
// vt::os::AnchorTo(LibraryCode()) first. Empty on Windows.
std::vector<std::string> ObjectsInTheWay();

// The library's shared section as this process can see it, read-only; null
// with a reason in `why` when it cannot be had.
const void *ViewSharedSection(std::string &why);

// Why the platform's loader refuses the plug-in file at `path`, in its own
// words (plugin_file_posix.cpp, plugin_file_win32.cpp).
std::string LoadFailure(const std::string &path);
// The names the library file at `path` exports; false if they cannot be read.
bool ExportedNames(const std::string &path, std::vector<std::string> &out);
// The bitness of the library file at `path`, 32 or 64, from its header (the
// PE machine, the ELF class); 0 if it cannot be told.
int ImageBits(const std::string &path);

// This process's bitness: a plug-in must have it to load.
constexpr int kProcessBits = 8 * static_cast<int>(sizeof(void *));
// The line that tells a plug-in file of the other bitness for what it is,
// or empty when `fileBits` is this process's (or unknown) (common.cpp).
std::string OtherBitnessNote(int fileBits);

// ---- Commands ---------------------------------------------------------------
int CmdList(const Args &args);
int CmdCheck(const Args &args);
int CmdIdentify(const Args &args);
int CmdRead(const Args &args);
int CmdWrite(const Args &args);
int CmdErase(const Args &args);
int CmdLock(const Args &args);
int CmdRaw(const Args &args);
int CmdPlugins(const Args &args);
int CmdLocks(const Args &args);
int CmdTrace(const Args &args);
int CmdWatch(const Args &args);

} // namespace ddtool
