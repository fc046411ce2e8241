// What the spy needs from the operating system beyond vantrell_support:
// finding the real library, hooks at exit, fork and thread end
// (spy_posix.cpp, spy_win32.cpp), opening the trace file
// (trace_file_posix.cpp, trace_file_win32.cpp), mapping it into memory
// (trace_map_posix.cpp, trace_map_win32.cpp) and reading the caller's
// memory without faulting (own_memory_posix.cpp, own_memory_win32.cpp);
// the build picks one file of each pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace spy::os {

// Finds the real library; false when it cannot be had. Called once, on the
// first call.
bool OpenReal();
// The real library's exported function `name`, or null.
void *RealSymbol(const char *name);
// Where the real library was found, or why it was not, for the header.
std::string RealLocation();

// Runs `hook` once when the process ends normally or the spy is unloaded.
void AtExit(void (*hook)());

// Runs `hook(value)` on the calling thread when it ends (not for the
// process's last thread, which AtExit covers); a later call replaces the
// value. `hook` is the same for every thread and set before the first call.
void AtThreadEnd(void (*hook)(void *), void *value);

// Opens `path` for appending only when that is safe for whoever runs the
// program: the name itself is not followed as a symlink (or reparse point),
// a new file is made owner-only, an existing one must be a regular file
// of the caller's with no other name. Null otherwise, with `why` in words
// ("is a symbolic link", "belongs to another user", ...).
std::FILE *OpenTraceFile(const std::string &path, std::string &why);

// Appends `n` bytes to the end of `f` (a trace file opened above, or stderr) with one
// system write where the system takes them all, bypassing the stream's
// buffer: appends from several threads land whole, without a lock. False
// when the write fails.
bool AppendToTrace(std::FILE *f, const char *data, size_t n);

// A span of the trace file mapped shared into this process: what is copied
// to `at` is in the file, in the system's hands, at once, and stays there
// when the process is killed.
struct TraceView {
    char *at = nullptr;    // the span's first byte
    void *base = nullptr;  // the view as mapped (aligned down from `at`)
    size_t size = 0;
};

// The length of trace file `f`; false when it cannot be told.
bool TraceFileLength(std::FILE *f, uint64_t &length);
// Makes `f` at least `offset + length` bytes long (never shorter: another
// process may be tracing into the same file) and maps those bytes. False
// when either cannot be done.
bool MapTraceSpan(std::FILE *f, uint64_t offset, size_t length, TraceView &view);
void UnmapTraceSpan(TraceView &view);
// Makes the pages of `n` bytes at `at` (in a view) writable without a fault
// on the first write, changing none of their bytes; nothing where the
// system has no such step. Several threads' first writes to one page wait
// for each other in the fault.
void PrepareTraceSpan(char *at, size_t n);
// Cuts `f` to `length` if it is still `grownTo` long: nobody else has made
// it longer since. On Windows every view of the file must be unmapped first.
void CutTraceFile(std::FILE *f, uint64_t grownTo, uint64_t length);

// Copies `n` bytes at `address` of this process into `into`; false, with
// nothing promised in `into`, when any of them cannot be read. Never faults.
bool CopyOwnMemory(uintptr_t address, void *into, size_t n);

} // namespace spy::os

namespace spy::os {
// Hooks around fork() (POSIX); nothing where there is no fork.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());
} // namespace spy::os
