// A driver plug-in for tests: answers as its control block says and records
// every call. The build picks the variant by defining TP_OMIT_OPTIONAL,
// TP_OMIT_SYSFINI or TP_OMIT_FINI (see test_plugin_control.h).
#include <chrono>
#include <thread>

#include "test_plugin_control.h"
#include "vantrell_plugin.h"

#include <type_traits>

namespace {

tp::ControlBlock g_control;

template <typename T> uintptr_t Word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else
        return static_cast<uintptr_t>(v);
}

template <typename... Args> void Record(tp::Entry e, Args... args) {
    const uintptr_t values[] = {0, Word(args)...};
    constexpr uint32_t n = sizeof...(Args);
    for (uint32_t i = 0; i < n; ++i) g_control.lastArgs[e][i].store(values[i + 1]);
    g_control.lastArgc[e].store(n);
    g_control.calls[e].fetch_add(1);
}

DDStatus Answer(tp::Entry e) { return g_control.result[e].load(); }

} // namespace

#define TP_EXPORT extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL

extern "C" DD_PLUGIN_EXPORT tp::ControlBlock *TestPluginControl() { return &g_control; }

TP_EXPORT DDSysInit(void) {
    Record(tp::kDDSysInit);
    return Answer(tp::kDDSysInit);
}

#if !defined(TP_OMIT_SYSFINI)
TP_EXPORT DDSysFini(void) {
    Record(tp::kDDSysFini);
    return Answer(tp::kDDSysFini);
}
#endif

TP_EXPORT DDInit(uint32_t *cell, uint32_t drive) {
    g_control.initCellOnEntry.store(*cell);
    Record(tp::kDDInit, cell, drive);
    if (!g_control.initLeaveCell.load()) *cell = g_control.initHandle.load();
    return Answer(tp::kDDInit);
}

#if !defined(TP_OMIT_FINI)
TP_EXPORT DDFini(uint32_t h) {
    Record(tp::kDDFini, h);
    return Answer(tp::kDDFini);
}
#endif

TP_EXPORT DDSysDrive(uint32_t index, uint32_t *cell) {
    Record(tp::kDDSysDrive, index, cell);
    if (index >= tp::kSysDriveIndexes) return 1;
    g_control.sysDriveCalls[index].fetch_add(1);
    if (const uint32_t ms = g_control.sysDriveDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (g_control.sysDriveAlternate.load()) {
        // The set this thread's survey answers from.
        thread_local bool t_alternateSet = false;
        if (index == 0) t_alternateSet = (g_control.sysDriveSurveys.fetch_add(1) & 1) != 0;
        if (!g_control.sysDriveLeaveCell[index].load())
            *cell = (t_alternateSet ? g_control.sysDriveAltCell : g_control.sysDriveCell)[index].load();
        return g_control.sysDriveResult[index].load();
    }
    if (!g_control.sysDriveLeaveCell[index].load()) *cell = g_control.sysDriveCell[index].load();
    return g_control.sysDriveResult[index].load();
}

TP_EXPORT DDChkSDCard(uint32_t drive, uintptr_t arg) {
    Record(tp::kDDChkSDCard, drive, arg);
    return Answer(tp::kDDChkSDCard);
}

// The card operations: each records its arguments and returns its answer.
#define TP_OP1(name)                                                          \
    TP_EXPORT name(uintptr_t a1, uint32_t h) {                                \
        Record(tp::k##name, a1, h);                                           \
        return Answer(tp::k##name);                                           \
    }
#define TP_OP2(name)                                                          \
    TP_EXPORT name(uintptr_t a1, uintptr_t a2, uint32_t h) {                  \
        Record(tp::k##name, a1, a2, h);                                       \
        return Answer(tp::k##name);                                           \
    }
#define TP_OP3(name)                                                          \
    TP_EXPORT name(uintptr_t a1, uintptr_t a2, uintptr_t a3, uint32_t h) {    \
        Record(tp::k##name, a1, a2, a3, h);                                   \
        return Answer(tp::k##name);                                           \
    }

TP_EXPORT DDIdentify(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                     uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                     uintptr_t a9, uintptr_t a10, uintptr_t a11, uint32_t h) {
    Record(tp::kDDIdentify, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, h);
    return Answer(tp::kDDIdentify);
}
TP_OP1(DDSecureIdentify)
TP_OP3(DDSecureRead)
TP_OP3(DDSecureWrite)
TP_OP3(DDReadPT)
TP_OP3(DDWritePT)
TP_EXPORT DDReadMKB(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uint32_t h) {
    Record(tp::kDDReadMKB, a1, a2, a3, a4, h);
    return Answer(tp::kDDReadMKB);
}
TP_OP2(DDGetMID)
TP_OP1(DDSetChallenge)
TP_OP1(DDGetChallenge)
TP_OP1(DDSetResponse)
TP_OP1(DDGetResponse)

#if !defined(TP_OMIT_OPTIONAL)
TP_OP1(DDChangeSA)
TP_EXPORT DDLockDrive(uint32_t h) {
    Record(tp::kDDLockDrive, h);
    return Answer(tp::kDDLockDrive);
}
TP_EXPORT DDUnlockDrive(uint32_t h) {
    Record(tp::kDDUnlockDrive, h);
    return Answer(tp::kDDUnlockDrive);
}
TP_OP2(DDErase)
TP_OP1(DDSecureErase)
TP_EXPORT DDIOControl(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                      uintptr_t a5, uintptr_t a6, uintptr_t a7, uint32_t h) {
    Record(tp::kDDIOControl, a1, a2, a3, a4, a5, a6, a7, h);
    return Answer(tp::kDDIOControl);
}
#endif

// The entries must have exactly the types of the plug-in contract.
namespace {
[[maybe_unused]] constexpr DDPlugSysInitFn kCheckSysInit = &DDSysInit;
[[maybe_unused]] constexpr DDPlugInitFn kCheckInit = &DDInit;
[[maybe_unused]] constexpr DDPlugSysDriveFn kCheckSysDrive = &DDSysDrive;
[[maybe_unused]] constexpr DDPlugChkSDCardFn kCheckChk = &DDChkSDCard;
[[maybe_unused]] constexpr DDPlugIdentifyFn kCheckIdentify = &DDIdentify;
[[maybe_unused]] constexpr DDPlugArgs3Fn kCheckRead = &DDSecureRead;
[[maybe_unused]] constexpr DDPlugArgs4Fn kCheckMKB = &DDReadMKB;
[[maybe_unused]] constexpr DDPlugArgs2Fn kCheckMID = &DDGetMID;
[[maybe_unused]] constexpr DDPlugArgs1Fn kCheckChallenge = &DDSetChallenge;
} // namespace
