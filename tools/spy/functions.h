// The library's 24 functions as the spy sees them: their names, in the
// export list's order, and how each argument is shown in the trace. The
// argument meanings are SDSim's (plugins/sdsim/README.md); every value is
// shown raw as well, so a plug-in with other meanings still reads.
#pragma once

#include <cstdint>

namespace spy {

enum class Fn : uint8_t {
    DDChangeSA, DDChkSDCard, DDEnumSDDrive, DDErase, DDFini, DDGetChallenge, DDGetMID,
    DDGetResponse, DDIOControl, DDIdentify, DDInit, DDLockDrive, DDReadMKB, DDReadPT,
    DDSecureErase, DDSecureIdentify, DDSecureRead, DDSecureWrite, DDSetChallenge,
    DDSetResponse, DDSysFini, DDSysInit, DDUnlockDrive, DDWritePT,
};
constexpr int kFnCount = 24;
constexpr int kMaxArgs = 12;

enum class Arg : uint8_t {
    Number,   // decimal
    Raw,      // hex
    Drive,    // drive parameter: decimal, high bits in hex when set
    Handle,   // decimal
    LibCell,  // pointer to a 32-bit cell the library itself writes on DD_OK
    LibMask,  // as LibCell, shown in hex
    Cell,     // pointer to a 32-bit cell of the plug-in's (read only with bytes on)
    OptCell,  // as Cell, may be 0
    Buffer,   // pointer to a buffer (read only with bytes on)
};

struct ArgLayout {
    const char *name;
    Arg kind;
    int8_t lengthArg = -1;  // Buffer: the argument that holds its length, or
    uint16_t fixedSize = 0; // its fixed size
};

struct FnLayout {
    const char *name;
    int argc;
    ArgLayout args[kMaxArgs];
};

const FnLayout &Layout(Fn fn);

} // namespace spy
