// One trace line: "<µs since start> <pid> <tid> <function>(<arguments>) =
// <status> <duration>us". ddtool trace reads this format back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace.h"

namespace spy {

// Appends the line for `call` to `out`, with up to `dumpBytes` bytes of each
// buffer in hex (0: memory the library does not write itself is not read).
void FormatCall(std::string &out, const Call &call, uint32_t pid, uint32_t tid, size_t dumpBytes);

// "DD_OK", "DD_ERR_NOT_INIT", or "0x2009" for codes not the library's own.
std::string StatusLabel(DDStatus status);

} // namespace spy
