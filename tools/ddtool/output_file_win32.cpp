// Windows: ddtool's output files. A file on disk is replaced with
// ReplaceFile, which keeps its attributes and security; a file with other
// hard links is written in place; "-", NUL, CON and other character
// devices or pipes are written straight. A link is resolved to the file it
// names, which is replaced in its own folder.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <string>

#include "ddtool.h"
#include "platform/win32/win32_windows.h"

namespace ddtool {

// Writes one output file so that a run that fails partway leaves an ordinary target untouched.
// Open picks one of three ways: Replace and InPlace collect the bytes in a temporary file beside
// the target, while Straight sends them directly to a device, pipe or standard output. Write
// appends and counts, then Commit renames the temporary over the target or copies it into the
// target. The destructor drops whatever is left, so a temporary that was never committed
// disappears. Calls go Open, any number of Write, then Commit once.
enum class Way { Replace, InPlace, Straight };

struct OutputFile::State {
    Way way = Way::Replace;
    HANDLE file = INVALID_HANDLE_VALUE; // the temporary, or the target written straight
    std::string path;                   // the file written (a link's file)
    std::string temp;                   // empty once gone
    // toStdout marks the process's own standard output handle, which is borrowed and must not be
    // closed here.
    bool existed = false, toStdout = false;
    uint64_t written = 0;
};

namespace {

// FILETIME counts steps of 100 ns, so one second is 10,000,000 of them.
constexpr ULONGLONG kLeftoverAge = 60ull * 10000000; // 60 s in FILETIME units

void Refuse(const std::string &path, const std::string &why) {
    std::fprintf(stderr, "ddtool: %s: %s\n", path.c_str(), why.c_str());
}

// The default argument is evaluated at each call, so call this before any other API call can
// change the last error. System texts end in a full stop and line break, which are cut so the text
// fits mid-sentence; a code without a text becomes "error <number>".
std::string Reason(DWORD err = GetLastError()) {
    char text[512];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0,
                                   text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(err) : s;
}

// Keeps the trailing separator so that a file name or pattern can be appended directly:
// "out\a.bin" gives "out\", and plain "a.bin" gives ".".
std::string Folder(const std::string &path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? std::string(".") : path.substr(0, at + 1);
}

// A process handle becomes signalled when the process ends, so a wait of zero that times out means
// it still runs.
bool Running(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED; // there, but not ours to open
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// Temporary files ("<name>.ddtool-<pid>-<8 hex>.tmp") of ddtool processes
// that no longer run, plain files still for a while, are removed.
void RemoveLeftovers(const std::string &folder) {
    WIN32_FIND_DATAA found;
    const std::string dir = folder == "." ? std::string() : folder;
    HANDLE find = FindFirstFileA((dir + "*.ddtool-*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    const ULONGLONG now = (ULONGLONG(nowFt.dwHighDateTime) << 32) | nowFt.dwLowDateTime;
    do {
        const char *at = std::strstr(found.cFileName, ".ddtool-");
        unsigned long pid;
        unsigned hex;
        char tail[8];
        int used = 0;
        // For ".ddtool-1234-0a1b2c3d.tmp" the scan yields pid 1234, tail ".tmp" and used 25, where
        // the name must end. %n is not counted in the result, hence 3; %7s keeps tail within its 8
        // bytes.
        if (!at || std::sscanf(at, ".ddtool-%lu-%8x%7s%n", &pid, &hex, tail, &used) != 3 ||
            std::strcmp(tail, ".tmp") != 0 || at[used] != '\0' || pid == GetCurrentProcessId())
            continue;
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const ULONGLONG written =
            (ULONGLONG(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        // A pid may since have been given to another process; the file then stays until a later
        // run.
        if (now - written < kLeftoverAge || Running(pid)) continue;
        DeleteFileA((dir + found.cFileName).c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

bool WriteAll(HANDLE h, const uint8_t *p, size_t n) {
    while (n > 0) {
        DWORD w = 0;
        // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB.
        const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        // Success with zero bytes counts as failure, otherwise the loop would never end.
        if (!WriteFile(h, p, chunk, &w, nullptr) || w == 0) return false;
        p += w, n -= w;
    }
    return true;
}

} // namespace

OutputFile::OutputFile(const std::string &target) : target_(target), state_(new State) {}

OutputFile::~OutputFile() {
    // The handle goes first: the temporary is opened without sharing, so it cannot be deleted
    // while open.
    if (state_->file != INVALID_HANDLE_VALUE && !state_->toStdout) CloseHandle(state_->file);
    if (!state_->temp.empty()) DeleteFileA(state_->temp.c_str());
    delete state_;
}

bool OutputFile::Open() {
    State &s = *state_;
    if (target_ == "-") {
        // Text still buffered in stdout must come out before the bytes that WriteFile sends past
        // that buffer.
        std::fflush(stdout);
        _setmode(_fileno(stdout), _O_BINARY);
        s.way = Way::Straight;
        s.toStdout = true;
        s.file = GetStdHandle(STD_OUTPUT_HANDLE);
        if (s.file == INVALID_HANDLE_VALUE || !s.file) return Refuse("standard output", Reason()), false;
        return true;
    }
    s.path = target_;
    // Access 0 only asks about the target, and FILE_FLAG_BACKUP_SEMANTICS lets a folder open too,
    // so it can be refused by name. The open follows links, so info describes the file at the end.
    HANDLE probe = CreateFileA(target_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool disk = type == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &info);
        if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CloseHandle(probe);
            return Refuse(target_, "is a folder, not a file"), false;
        }
        if (!disk) {
            CloseHandle(probe);
            s.way = Way::Straight;
            s.file = CreateFileA(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            if (s.file == INVALID_HANDLE_VALUE) return Refuse(target_, "cannot be opened: " + Reason()), false;
            return true;
        }
        s.existed = true;
        // Asked by name, the attributes are those of the link itself, unlike info. Taking the
        // final path puts the temporary beside the real file and keeps the link in place.
        const DWORD attributes = GetFileAttributesA(target_.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            char final[MAX_PATH + 8];
            const DWORD n = GetFinalPathNameByHandleA(probe, final, sizeof final, FILE_NAME_NORMALIZED);
            if (n > 0 && n < sizeof final) s.path.assign(final, n);
        }
        CloseHandle(probe);
        if (info.nNumberOfLinks > 1) {
            s.way = Way::InPlace;
            // Opened and closed without changing anything, so that an unwritable target is
            // reported before any data is written.
            HANDLE w = CreateFileA(s.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (w == INVALID_HANDLE_VALUE) return Refuse(target_, "cannot be written: " + Reason()), false;
            CloseHandle(w);
        }
    }

    RemoveLeftovers(Folder(s.path));
    std::random_device rd;
    for (int attempt = 0; attempt < 8 && s.file == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".ddtool-%lu-%08x.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned>(rd()));
        const std::string temp = s.path + suffix;
        // CREATE_NEW refuses an existing name, and only that failure earns another random suffix.
        // Read access is needed because InPlace reads the temporary back.
        s.file = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (s.file != INVALID_HANDLE_VALUE) s.temp = temp;
        else if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (s.file == INVALID_HANDLE_VALUE) return Refuse(target_, "cannot write a file beside it: " + Reason()), false;
    return true;
}

bool OutputFile::Write(const uint8_t *data, size_t n) {
    State &s = *state_;
    if (WriteAll(s.file, data, n)) {
        // Counted only once the whole buffer is out; Commit uses this total as the length to copy.
        s.written += n;
        return true;
    }
    if (s.way == Way::Straight)
        Refuse(target_, "writing failed: " + Reason());
    else
        Refuse(target_, "writing " + s.temp + " failed: " + Reason() + "; " + target_ + " is as it was");
    return false;
}

bool OutputFile::Commit() {
    State &s = *state_;
    HANDLE h = s.file;
    // Ownership moves to this call, so the destructor will not close the handle again. temp stays
    // set until the file has its final name, so after a failure the destructor still deletes it.
    s.file = INVALID_HANDLE_VALUE;
    if (s.way == Way::Straight) {
        if (!s.toStdout) CloseHandle(h);
        return true;
    }
    auto failed = [&](const std::string &what) {
        // Reason is read before CloseHandle, which could change the last error.
        Refuse(target_, what + ": " + Reason() + "; " + target_ + " is as it was");
        CloseHandle(h);
        return false;
    };
    if (!FlushFileBuffers(h)) return failed("writing " + s.temp + " failed");
    if (s.way == Way::InPlace) {
        HANDLE to = CreateFileA(s.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (to == INVALID_HANDLE_VALUE) return failed("cannot be written");
        // Writing left the pointer at the end, where the first read would return nothing and fail
        // the copy.
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        uint8_t chunk[64 * 1024];
        uint64_t at = 0;
        bool ok = true;
        // 150,000 bytes go over as 65,536, 65,536 and 18,928; at advances only after a chunk is
        // fully written.
        while (ok && at < s.written) {
            DWORD n = 0;
            ok = ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0 && WriteAll(to, chunk, n);
            at += ok ? n : 0;
        }
        const DWORD err = GetLastError();
        // The pointer now stands at the new length, so this cuts off the tail of a longer old
        // file.
        ok = ok && SetEndOfFile(to) && FlushFileBuffers(to);
        CloseHandle(to);
        CloseHandle(h);
        if (!ok) {
            Refuse(target_, "writing it in place failed after " + std::to_string(at) + " bytes: " + Reason(err) +
                                "; it is partly overwritten, read again");
            return false;
        }
        return true; // the destructor removes the temporary
    }
    CloseHandle(h);
    // ReplaceFile keeps the old file's attributes, security and creation
    // time; a new file, or a volume without it, takes a plain move.
    if (s.existed &&
        ReplaceFileA(s.path.c_str(), s.temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        s.temp.clear();
        return true;
    }
    // Also reached when ReplaceFile fails on an existing target. If the move fails too, temp is
    // still set and the destructor deletes it.
    if (!MoveFileExA(s.temp.c_str(), s.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Refuse(target_, "cannot replace it with " + s.temp + ": " + Reason() + "; " + target_ + " is as it was");
        return false;
    }
    s.temp.clear();
    return true;
}

std::string OutputFile::AfterFailure() const {
    const std::string name = target_ == "-" ? "standard output" : target_;
    if (state_->way != Way::Straight) return name + " is as it was";
    // Bytes sent straight cannot be taken back, so the count from successful Write calls is told
    // instead.
    return state_->written == 0 ? "nothing went to " + name
                                : std::to_string(state_->written) + " bytes went to " + name;
}

bool OutputFile::IsStdout() const { return state_->toStdout; }

} // namespace ddtool
