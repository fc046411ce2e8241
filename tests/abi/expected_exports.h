// The library's exported names, in ordinal order (1 to 24, ASCII order).
#pragma once

namespace vtt {

// Holds the reference list for both binary interface tests, in which position counts: entry i must
// have ordinal i + 1 in the DLL, so inserting a name shifts the ordinal of each one after it.
constexpr const char *kExpectedExports[] = {
    "DDChangeSA",     "DDChkSDCard",    "DDEnumSDDrive",    "DDErase",
    "DDFini",         "DDGetChallenge", "DDGetMID",         "DDGetResponse",
    "DDIOControl",    "DDIdentify",     "DDInit",           "DDLockDrive",
    "DDReadMKB",      "DDReadPT",       "DDSecureErase",    "DDSecureIdentify",
    "DDSecureRead",   "DDSecureWrite",  "DDSetChallenge",   "DDSetResponse",
    "DDSysFini",      "DDSysInit",      "DDUnlockDrive",    "DDWritePT",
};
constexpr unsigned kExpectedExportCount = sizeof kExpectedExports / sizeof kExpectedExports[0];

} // namespace vtt
