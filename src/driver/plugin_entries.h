// The entry points of the plug-in contract, once for the library and for
// the test plug-ins that stand in for real ones: their names, types and
// whether a plug-in must export them.
#pragma once

#include <cstdint>

#include "vantrell_plugin.h"

// Every entry point the library looks up, in lookup order:
// X(name, function type, mandatory).
#define VT_PLUGIN_ENTRIES(X)                      \
    X(DDSysInit, DDPlugSysInitFn, true)           \
    X(DDSysFini, DDPlugSysFiniFn, false)          \
    X(DDInit, DDPlugInitFn, true)                 \
    X(DDFini, DDPlugFiniFn, true)                 \
    X(DDIdentify, DDPlugIdentifyFn, true)         \
    X(DDSecureIdentify, DDPlugArgs1Fn, true)      \
    X(DDSecureRead, DDPlugArgs3Fn, true)          \
    X(DDSecureWrite, DDPlugArgs3Fn, true)         \
    X(DDReadPT, DDPlugArgs3Fn, true)              \
    X(DDWritePT, DDPlugArgs3Fn, true)             \
    X(DDReadMKB, DDPlugArgs4Fn, true)             \
    X(DDGetMID, DDPlugArgs2Fn, true)              \
    X(DDSetChallenge, DDPlugArgs1Fn, true)        \
    X(DDGetChallenge, DDPlugArgs1Fn, true)        \
    X(DDSetResponse, DDPlugArgs1Fn, true)         \
    X(DDGetResponse, DDPlugArgs1Fn, true)         \
    X(DDChangeSA, DDPlugArgs1Fn, false)           \
    X(DDSysDrive, DDPlugSysDriveFn, true)         \
    X(DDChkSDCard, DDPlugChkSDCardFn, true)       \
    X(DDLockDrive, DDPlugLockFn, false)           \
    X(DDUnlockDrive, DDPlugLockFn, false)         \
    X(DDErase, DDPlugArgs2Fn, false)              \
    X(DDSecureErase, DDPlugArgs1Fn, false)        \
    X(DDIOControl, DDPlugArgs7Fn, false)

namespace vt {
constexpr uint32_t kPluginEntryCount = 0
#define VT_ENTRY_COUNT(name, type, mandatory) +1
    VT_PLUGIN_ENTRIES(VT_ENTRY_COUNT)
#undef VT_ENTRY_COUNT
    ;
} // namespace vt
