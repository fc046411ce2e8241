// SysInitCount kept consistent from case to case, in a program that runs
// alone at its library's folder: at each case's start the count is what the
// last case left, and at its end what the case found, plus the processes it
// left ended while started (their starts stay counted). Cases compare the
// count against what it was; one wrong count would fail every later case
// in ways that hide the first. So the first inconsistent count is reported
// with what it was and what was expected, and the run stops there (the
// remaining cases are skipped). Nothing is checked in a program that does
// not have the library loaded. The same listener lets a case end the run.
#pragma once

#include <cstdint>

namespace vtt {

// Installed by main() in every program; `checkCount` in the programs of
// such folders.
void InstallCaseGuard(bool checkCount);

// Ends the run once the current case is over, the remaining cases skipped:
// for a fault that would make every later case fail or crawl. (A flag set
// from inside a case is undone when the case ends; this one holds.)
void StopRunAfterThisCase();

// Called by a case that leaves `n` processes that ended while started
// (killed, or exited without DDSysFini): SysInitCount keeps counting them.
void CountEndedStarts(uint32_t n);

} // namespace vtt
