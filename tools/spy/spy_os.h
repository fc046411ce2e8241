// What the spy needs from the operating system beyond vantrell_support:
// finding the real library and hooks at exit and fork. One file per
// platform (spy_posix.cpp, spy_win32.cpp), picked by CMake.
#pragma once

#include <cstdint>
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

} // namespace spy::os

namespace spy::os {
// Hooks around fork() (POSIX); nothing where there is no fork.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());
} // namespace spy::os
