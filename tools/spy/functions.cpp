// The argument layout of each function, as SDSim documents it.
#include "functions.h"

namespace spy {
namespace {

constexpr ArgLayout H{"h", Arg::Handle};
constexpr ArgLayout Buf16{"buf", Arg::Buffer, -1, 16};
// buffer, first block, length in bytes
#define TRANSFER {"buf", Arg::Buffer, 2}, {"block", Arg::Number}, {"len", Arg::Number}, H

const FnLayout kLayouts[kFnCount] = {
    {"DDChangeSA", 2, {{"a1", Arg::Raw}, H}},
    {"DDChkSDCard", 2, {{"drive", Arg::Drive}, {"arg", Arg::Raw}}},
    {"DDEnumSDDrive", 1, {{"mask", Arg::LibMask}}},
    {"DDErase", 3, {{"block", Arg::Number}, {"count", Arg::Number}, H}},
    {"DDFini", 1, {H}},
    {"DDGetChallenge", 2, {Buf16, H}},
    {"DDGetMID", 3, {{"buf", Arg::Buffer, 1}, {"len", Arg::Number}, H}},
    {"DDGetResponse", 2, {Buf16, H}},
    {"DDIOControl", 8,
     {{"code", Arg::Number}, {"in", Arg::Buffer, 2}, {"inLen", Arg::Number},
      {"out", Arg::Buffer, 4}, {"outLen", Arg::Number}, {"cell", Arg::OptCell},
      {"reserved", Arg::Raw}, H}},
    {"DDIdentify", 12,
     {{"drive", Arg::Cell}, {"blockSize", Arg::Cell}, {"userBlocks", Arg::Cell},
      {"protectedBlocks", Arg::Cell}, {"mkbBytes", Arg::Cell}, {"manufacturer", Arg::Cell},
      {"oem", Arg::Cell}, {"revision", Arg::Cell}, {"serial", Arg::Cell}, {"date", Arg::Cell},
      {"flags", Arg::Cell}, H}},
    {"DDInit", 2, {{"cell", Arg::LibCell}, {"drive", Arg::Drive}}},
    {"DDLockDrive", 1, {H}},
    {"DDReadMKB", 5,
     {{"buf", Arg::Buffer, 1}, {"len", Arg::Number}, {"offset", Arg::Number},
      {"cell", Arg::OptCell}, H}},
    {"DDReadPT", 4, {TRANSFER}},
    {"DDSecureErase", 2, {{"a1", Arg::Raw}, H}},
    {"DDSecureIdentify", 2, {Buf16, H}},
    {"DDSecureRead", 4, {TRANSFER}},
    {"DDSecureWrite", 4, {TRANSFER}},
    {"DDSetChallenge", 2, {Buf16, H}},
    {"DDSetResponse", 2, {Buf16, H}},
    {"DDSysFini", 0, {}},
    {"DDSysInit", 0, {}},
    {"DDUnlockDrive", 1, {H}},
    {"DDWritePT", 4, {TRANSFER}},
};

} // namespace

const FnLayout &Layout(Fn fn) { return kLayouts[static_cast<int>(fn)]; }

} // namespace spy
