// One trace line: "<µs since start> <pid> <tid> <function>(<arguments>) =
// <status> <duration>us", the status "DD_OK (0x0000)" for the library's
// codes and "0x200C" for a plug-in's own. ddtool trace reads this back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace.h"

namespace spy {

// Appends the line for `call` to `out`, with up to `dumpBytes` bytes of each
// buffer in hex (0: memory the library does not write itself is not read).
void FormatCall(std::string &out, const Call &call, uint32_t pid, uint32_t tid, size_t dumpBytes);

// "DD_OK", "DD_ERR_NOT_INIT", or "0x2009" for codes not the library's own
// (the summary's labels).
std::string StatusLabel(DDStatus status);

} // namespace spy
