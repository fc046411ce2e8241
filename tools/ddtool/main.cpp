// ddtool: drives SD card drives through the library, as an application does,
// and shows what the library sees (plug-ins, drive claims, locks).
#include <cstdio>
#include <cstring>

#include "ddtool.h"

namespace ddtool {
namespace {

// One row of the command table. The overview text, the per-command help and the dispatch in main
// all read from these rows, so a command that has a row is listed, documented and runnable without
// any other change in this file.
struct Command {
    // Compared exactly and case-sensitively with the first argument: "read" finds its row, "Read"
    // is an unknown command.
    const char *name;
    // Receives the arguments without the command name; what it returns becomes the exit status of
    // the process, so it must be one of the kExit codes.
    int (*run)(const Args &);
    // Has no newline of its own, because PrintOverview puts one after it.
    const char *summary;
    // Printed as it stands with fputs, which adds nothing, so the text must bring its own final
    // newline; a percent sign in it needs no doubling.
    const char *help;
};

// Row order is the order of the printed command list. The last two fields are both plain strings,
// so the compiler accepts them swapped, and the comma between them matters: without it the summary
// and the help would join into one literal and the help pointer would be left null, which fputs
// cannot take. The adjacent literals of one help text are joined on purpose.
const Command kCommands[] = {
    {"list", CmdList, "list the drives and what their plug-ins answer",
     "usage: ddtool list [--json]\n"
     "\n"
     "Starts the library, surveys the plug-ins (DDEnumSDDrive) and, for every\n"
     "drive they serve, shows the plug-in's card check (DDChkSDCard), whether a\n"
     "handle opens (DDInit) and the card's size (DDIdentify, in SDSim's cell\n"
     "layout). Exit 0 when every drive answered DD_OK, 1 otherwise. --json: the\n"
     "same as one JSON document (docs/ddtool-json.md).\n"},
    {"check", CmdCheck, "check the card in a drive",
     "usage: ddtool check <drive>\n"
     "\n"
     "Calls DDChkSDCard(drive, 0) and prints the result; exit 0 on DD_OK.\n"
     "The library folds every plug-in failure into DD_ERR_CARD_CHECK.\n"},
    {"identify", CmdIdentify, "show a card's identification",
     "usage: ddtool identify <drive>\n"
     "\n"
     "Opens a handle and prints DDIdentify's eleven cells, the 16-byte record of\n"
     "DDSecureIdentify and the media ID of DDGetMID, read with the argument\n"
     "conventions of SDSim (plugins/sdsim/README.md).\n"},
    {"read", CmdRead, "read blocks from a card into a file",
     "usage: ddtool read <drive> <file> [--start BLOCK] [--blocks N | --bytes N] [--protected]\n"
     "\n"
     "Reads the user area (DDSecureRead) or, with --protected, the protected area\n"
     "(DDReadPT) from block BLOCK (default 0) into <file>: N blocks, N bytes\n"
     "(rounded up to whole blocks on the card, cut to N in the file), or by\n"
     "default everything to the end of the area. For a regular file, the blocks\n"
     "go to an owner-only temporary file beside it, which replaces it, with its\n"
     "mode and owner, only when every block was read: on a failure or Ctrl-C an\n"
     "existing <file> stays as it was. A file with other hard links is written\n"
     "in place once every block was read; a link's file is replaced where it is;\n"
     "\"-\" (stdout), a device, FIFO or socket is written straight through.\n"
     "Shows a progress bar when stdout is a terminal.\n"},
    {"write", CmdWrite, "write a file to a card",
     "usage: ddtool write <drive> <file> [--start BLOCK] [--blocks N] [--protected]\n"
     "\n"
     "Writes <file> to the user area (DDSecureWrite) or, with --protected, the\n"
     "protected area (DDWritePT) from block BLOCK (default 0). The last block is\n"
     "padded with zeros; with --blocks, zeros fill up to N blocks. Before the\n"
     "first block is written the size is checked against the card (DDIdentify,\n"
     "in SDSim's cell layout): a file that does not fit is refused and nothing is\n"
     "written. A card that cannot tell its size needs --blocks. On a failure or\n"
     "Ctrl-C, ddtool says which blocks were written. Shows a progress bar when\n"
     "stdout is a terminal.\n"},
    {"erase", CmdErase, "erase blocks of a card",
     "usage: ddtool erase <drive> [--start BLOCK] [--blocks N]\n"
     "       ddtool erase <drive> --protected\n"
     "\n"
     "DDErase(BLOCK, N) on the user area (N 0 or left out: to the end), or\n"
     "DDSecureErase(0), the whole protected area.\n"},
    {"lock", CmdLock, "take a drive's lock and hold it",
     "usage: ddtool lock <drive> [--seconds N]\n"
     "\n"
     "Opens a handle, takes the drive's exclusive lock (DDLockDrive) and holds it\n"
     "until a line or end of file arrives on stdin, Ctrl-C (SIGINT) or SIGTERM,\n"
     "or, with --seconds, until N seconds have passed (stdin is then ignored).\n"
     "Then unlocks and closes. While it holds the lock, other handles' card\n"
     "operations on the drive, in every process, get DD_ERR_LOCKED_BY_OTHER.\n"
     "Prints \"locked\" once the lock is held.\n"},
    {"raw", CmdRaw, "call any of the 24 functions with given arguments",
     "usage: ddtool raw [--drive D] CALL [ARG...] [, CALL [ARG...]]...\n"
     "\n"
     "Calls the named functions in order and prints each result and what the\n"
     "pointer arguments hold afterwards. Unless the first CALL is DDSysInit,\n"
     "ddtool calls DDSysInit first (and DDInit on drive D with --drive) and\n"
     "closes both at the end. Exit 0 when every CALL returned DD_OK.\n"
     "\n"
     "ARG is one of:\n"
     "  123, 0x7B      a plain number\n"
     "  null           0\n"
     "  h              the handle: from --drive, or from the cell of the last\n"
     "                 DDInit that succeeded\n"
     "  cell, cell=V   a pointer to a 32-bit cell holding V (default 0)\n"
     "  buf=N          a pointer to N zero bytes\n"
     "  hex=0011AA     a pointer to these bytes\n"
     "  str=TEXT       a pointer to TEXT, NUL-terminated\n"
     "  in=PATH        a pointer to the bytes of file PATH\n"
     "  out=N:PATH     a pointer to N zero bytes, saved to PATH after the call\n"
     "\n"
     "example: ddtool raw --drive 1 DDSecureRead buf=512 0 512 h\n"
     "         ddtool raw DDSysInit , DDEnumSDDrive cell , DDSysFini\n"},
    {"plugins", CmdPlugins, "show the plug-ins, their entry points and drive claims",
     "usage: ddtool plugins [--json]\n"
     "\n"
     "Runs the library's own driver scan and drive survey code on this process's\n"
     "current directory: lists each SDA folder's plug-ins in slot order, the\n"
     "entry points each exports or lacks and what a missing one means, what it\n"
     "answered when asked for drives, and, where two plug-ins claim one drive,\n"
     "which one wins and why. For a file that does not load it gives the\n"
     "loader's reason; for a missing entry point, exported names that look like\n"
     "it; library files whose names do not match the pattern are listed as\n"
     "ignored. Exit 0 when every plug-in found serves a drive or is overridden\n"
     "(a drive it names is a plug-in's found first, as where the current\n"
     "directory's SDA folder stands in for the system one), 1 otherwise.\n"
     "--json: the same as one JSON document (docs/ddtool-json.md).\n"
     "Run it from the application's current directory.\n"},
    {"locks", CmdLocks, "show who holds each drive's lock",
     "usage: ddtool locks [--all] [--json]\n"
     "\n"
     "Reads the shared section that every process using the library shares and\n"
     "prints, for every locked drive (every drive with --all), the holder's\n"
     "ProcID, its handle and whether that process is still running. A lock of a\n"
     "process that has ended no longer counts: the next DDLockDrive takes it.\n"
     "The table is the loaded library copy's: ddtool warns when that is not the\n"
     "system directory's (Windows), whose locks other programs then hold.\n"
     "--json: the same as one JSON document (docs/ddtool-json.md).\n"},
    {"trace", CmdTrace, "merge call traces of the spy library into one timeline",
     "usage: ddtool trace FILE... [--json]\n"
     "       ddtool trace FILE... --html[=OUT] [--from US] [--to US]\n"
     "\n"
     "Reads trace files written by the call-trace spy (VANTRELL_TRACE, see\n"
     "README.md) and prints every call of every process in them in the order\n"
     "they started, on one clock (+us from the first call), then a summary per\n"
     "function: calls, calls not DD_OK, total, mean and slowest time, and how\n"
     "often each status came back. --json: the same as one JSON object.\n"
     "--html: one page that opens from disk (on stdout, or in OUT): a lane per\n"
     "process and thread, a bar per call coloured by outcome, each drive's lock\n"
     "held from DDLockDrive to DDUnlockDrive, refusals marked, and the summary.\n"
     "Above 20000 calls the rest are left out (the page says which); --from and\n"
     "--to choose the range drawn, in us after the first call.\n"
     "Exit 3 when a file cannot be read.\n"},
    {"watch", CmdWatch, "print what changes: drives, cards, locks, holders",
     "usage: ddtool watch [--interval MS] [--for MS] [--changes N] [--json]\n"
     "\n"
     "Starts the library and, every MS milliseconds (default 500), surveys the\n"
     "drives (DDEnumSDDrive), checks each card (DDChkSDCard) and reads the drive\n"
     "locks from the shared section; prints the state first, then each change\n"
     "as it is seen: a drive appeared or gone, a card check that changed (card\n"
     "removed or back), a lock taken, released or passed on, a holder that\n"
     "ended. Runs until Ctrl-C, or for MS milliseconds with --for, or until N\n"
     "changes were seen with --changes. --json: JSON Lines, a snapshot first,\n"
     "then one object per change, each with a sequence number\n"
     "(docs/ddtool-json.md).\n"},
};

// The stream is the caller's choice: stdout when the user asked for help, stderr when the command
// line was wrong, so that an error leaves nothing in piped output.
void PrintOverview(std::FILE *to) {
    // This text is the format string itself, so a literal percent sign added here would have to be
    // doubled.
    std::fprintf(to,
                 "usage: ddtool <command> [arguments]\n"
                 "       ddtool <command> --help\n"
                 "       ddtool --version\n"
                 "\n"
                 "commands:\n");
    // The name is padded to nine columns. The longest one, "identify", has eight letters, so the
    // summaries line up; a name of ten letters or more would push its own summary out of the
    // column.
    for (const Command &c : kCommands) std::fprintf(to, "  %-9s %s\n", c.name, c.summary);
    // The figures in this text are typed by hand, not taken from the kExit constants or from the
    // range ParseDrive accepts, so a change there has to be repeated here.
    std::fprintf(to,
                 "\n"
                 "A drive is a number from 1 to 26. Status codes are printed by name and\n"
                 "number. Exit codes: 0 success, 1 a call failed or data differed, 2 bad\n"
                 "command line, 3 a local file could not be read or written, 130\n"
                 "interrupted (Ctrl-C).\n");
}

// Answers with kExitOk even when the library's version or path cannot be found: the gaps are
// printed as words instead of ending the command.
int PrintVersion() {
    std::printf("ddtool %s\n", VANTRELL_PACKAGE_VERSION);
    std::string source;
    // LibraryVersion fills `source` by reference, which is why that string is declared first. It
    // is used only when the version is not empty.
    const std::string version = LibraryVersion(source), path = LoadedLibraryPath();
    // With no version this prints "library (unknown) (no version found)", so the line keeps its
    // form either way.
    std::printf("library %s (%s)\n", version.empty() ? "(unknown)" : version.c_str(),
                version.empty() ? "no version found" : source.c_str());
    std::printf("loaded from %s\n", path.empty() ? "(cannot be told)" : path.c_str());
    // Goes to stderr, which keeps the standard output at the three lines above.
    WarnOfOtherCopy();
    return kExitOk;
}

// A linear search that gives null for an unknown name. The pointer leads into the constant table,
// so it stays valid as long as the process runs and is never freed.
const Command *Find(const std::string &name) {
    // By reference, since the address of the element is returned; a copy would be gone once the
    // loop ended.
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

} // namespace

// An unknown name prints nothing at all, so main looks the name up before it calls this.
void PrintHelp(const std::string &command) {
    if (const Command *c = Find(command)) std::fputs(c->help, stdout);
}

// Returns kExitUsage whether or not the name was found, so a command can print its help and end
// with the right code in one return statement. A misspelt name would lose the help text without
// any message.
int Usage(const std::string &command) {
    if (const Command *c = Find(command)) std::fputs(c->help, stderr);
    return kExitUsage;
}

} // namespace ddtool

int main(int argc, char **argv) {
    using namespace ddtool;
    // Skips argv[0], the program's own name; "ddtool check 1" gives {"check", "1"}.
    Args args(argv + 1, argv + argc);
    // Has to come before args[0] is read below, which needs at least one element.
    if (args.empty()) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    // A copy, not a reference: the erase below shifts the arguments down, and a reference would
    // then show the next argument, or nothing valid if there was none, when PrintHelp uses the
    // name.
    const std::string name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        // "ddtool help read" prints the help of read. A second word that is no command, as in
        // "ddtool help foo", falls back to the overview and still exits with 0.
        if (args.size() > 1 && Find(args[1])) {
            PrintHelp(args[1]);
        } else {
            PrintOverview(stdout);
        }
        return kExitOk;
    }
    if (name == "--version" || name == "version") return PrintVersion();
    const Command *command = Find(name);
    // Checked before the arguments are scanned for --help, so "ddtool foo --help" is an unknown
    // command with exit code 2.
    if (!command) {
        std::fprintf(stderr, "ddtool: unknown command \"%s\"\n\n", name.c_str());
        PrintOverview(stderr);
        return kExitUsage;
    }
    // Leaves the command its own arguments only: {"read", "1", "out.bin"} becomes {"1",
    // "out.bin"}.
    args.erase(args.begin());
    // Runs before the command does, so a request for help anywhere in the line has no other
    // effect: "ddtool erase 1 --help" prints the help and erases nothing.
    for (const std::string &a : args) {
        // Words after "--" are not taken as a request for help, which lets an argument that is
        // literally "-h" through. The "--" itself stays in the list handed to the command.
        if (a == "--") break;
        // Only a whole argument counts, so raw's "h" and "str=--help" pass. The scan does not know
        // which options take a value, so "--start -h" prints the help too.
        if (a == "--help" || a == "-h") {
            PrintHelp(name);
            return kExitOk;
        }
    }
    return command->run(args);
}
