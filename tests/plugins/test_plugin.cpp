// A driver plug-in for tests: answers as its control block says and records
// every call; the block's options also make it the fuzz target's adversary
// and the fault tests' checking plug-in. The build picks the variant by
// defining TP_OMIT_OPTIONAL, TP_OMIT_SYSFINI, TP_OMIT_FINI or
// TP_FAULT_PRESET (see test_plugin_control.h).
#include <chrono>
#include <thread>
#include <type_traits>

#include "card_check.h"
#include "test_plugin_control.h"
#include "vantrell_plugin.h"

namespace {

tp::ControlBlock g_control;

#if defined(TP_FAULT_PRESET)
// SDFAULT: a well-behaved plug-in serving drives 1 to vtf::kFaultDrives,
// with a handle of its own for every open, that checks every card operation
// carrying a CardCheck. Every process that loads it gets it this way, with
// nothing to configure.
const bool g_faultPreset = [] {
    for (uint32_t i = 0; i < vtf::kFaultDrives; ++i) g_control.sysDriveCell[i] = i + 1;
    g_control.initHandlePerOpen = 1;
    g_control.cardCheck = 1;
    return true;
}();
#endif

template <typename T> uintptr_t Word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else
        return static_cast<uintptr_t>(v);
}

void Hook(tp::Entry e) {
    if (g_control.hookAt.load() != e + 1u) return;
    if (tp::HookFn fn = g_control.hook.load()) fn(e, g_control.hookCtx.load());
}

template <typename... Args> void Record(tp::Entry e, Args... args) {
    const uintptr_t values[] = {0, Word(args)...};
    constexpr uint32_t n = sizeof...(Args);
    for (uint32_t i = 0; i < n; ++i) g_control.lastArgs[e][i].store(values[i + 1]);
    g_control.lastArgc[e].store(n);
    if (e != tp::kDDSysDrive) g_control.lastEntry.store(e);
    g_control.calls[e].fetch_add(1);
}

// The common course of an entry: the hook, the record, the answer.
template <typename... Args> DDStatus Answer(tp::Entry e, Args... args) {
    Hook(e);
    Record(e, args...);
    return g_control.result[e].load();
}

// The card check of the fault tests (card_check.h): the caller holds the
// drive or the drive was free, and the plug-in handle is one given out for
// that drive.
void CheckCard(uintptr_t a1, uint32_t h) {
    auto *c = reinterpret_cast<vtf::CardCheck *>(a1);
    if (!c || c->magic != vtf::kCardCheckMagic) return;
    vtf::Word32(c->reached).store(1, std::memory_order_relaxed);
    if (vtf::FaultHandleDrive(h) != c->drive) vtf::RecordViolation(c->violations, 2, c->drive, h, c->me);
    const uint64_t now = vtf::Word64(*c->holder).load();
    const uint32_t owner = vtf::HolderOwner(now);
    if (now == c->snapshot && owner != 0 && owner != c->me)
        vtf::RecordViolation(c->violations, 1, c->drive, owner, c->me);
}

// A card operation: a1 is its first pass-through argument, h the handle.
template <typename... Args> DDStatus CardOp(tp::Entry e, uintptr_t a1, Args... rest) {
    const DDStatus s = Answer(e, a1, rest...);
    if (g_control.cardCheck.load()) {
        const uintptr_t words[] = {Word(rest)...};
        CheckCard(a1, static_cast<uint32_t>(words[sizeof...(rest) - 1])); // the handle comes last
    }
    return s;
}

} // namespace

#define TP_EXPORT extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL
using A = uintptr_t;

extern "C" DD_PLUGIN_EXPORT tp::ControlBlock *TestPluginControl() { return &g_control; }

TP_EXPORT DDSysInit(void) { return Answer(tp::kDDSysInit); }

#if !defined(TP_OMIT_SYSFINI)
TP_EXPORT DDSysFini(void) { return Answer(tp::kDDSysFini); }
#endif

TP_EXPORT DDInit(uint32_t *cell, uint32_t drive) {
    const uint32_t onEntry = *cell;
    if (g_control.reenterArmed.load() && g_control.reenterDrive.load()) {
        if (tp::LibraryInitFn init = g_control.libraryInit.load()) {
            g_control.reenterArmed = 0;
            uint32_t inner = 0xCCCCCCCC;
            g_control.reenterStatus = init(&inner, g_control.reenterDrive.load());
            g_control.reenterCell = inner;
            g_control.reentered = 1;
        }
    }
    // After a nested call, which lands here too.
    g_control.initCellOnEntry.store(onEntry);
    const DDStatus s = Answer(tp::kDDInit, cell, drive);
    if (g_control.initHandlePerOpen.load())
        *cell = (drive & 0xFFFFu) << 16 | ((g_control.handlesGiven.fetch_add(1) + 1) & 0xFFFFu);
    else if (!g_control.initLeaveCell.load())
        *cell = g_control.initHandle.load();
    return s;
}

#if !defined(TP_OMIT_FINI)
TP_EXPORT DDFini(uint32_t h) { return Answer(tp::kDDFini, h); }
#endif

TP_EXPORT DDSysDrive(uint32_t index, uint32_t *cell) {
    Hook(tp::kDDSysDrive);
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

TP_EXPORT DDChkSDCard(uint32_t drive, A arg) { return Answer(tp::kDDChkSDCard, drive, arg); }

// The card operations: each records its arguments and returns its answer.
TP_EXPORT DDIdentify(A a1, A a2, A a3, A a4, A a5, A a6, A a7, A a8, A a9, A a10, A a11, uint32_t h) {
    return CardOp(tp::kDDIdentify, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, h);
}
TP_EXPORT DDSecureIdentify(A a1, uint32_t h) { return CardOp(tp::kDDSecureIdentify, a1, h); }
TP_EXPORT DDSecureRead(A a1, A a2, A a3, uint32_t h) { return CardOp(tp::kDDSecureRead, a1, a2, a3, h); }
TP_EXPORT DDSecureWrite(A a1, A a2, A a3, uint32_t h) { return CardOp(tp::kDDSecureWrite, a1, a2, a3, h); }
TP_EXPORT DDReadPT(A a1, A a2, A a3, uint32_t h) { return CardOp(tp::kDDReadPT, a1, a2, a3, h); }
TP_EXPORT DDWritePT(A a1, A a2, A a3, uint32_t h) { return CardOp(tp::kDDWritePT, a1, a2, a3, h); }
TP_EXPORT DDReadMKB(A a1, A a2, A a3, A a4, uint32_t h) { return CardOp(tp::kDDReadMKB, a1, a2, a3, a4, h); }
TP_EXPORT DDGetMID(A a1, A a2, uint32_t h) { return CardOp(tp::kDDGetMID, a1, a2, h); }
TP_EXPORT DDSetChallenge(A a1, uint32_t h) { return CardOp(tp::kDDSetChallenge, a1, h); }
TP_EXPORT DDGetChallenge(A a1, uint32_t h) { return CardOp(tp::kDDGetChallenge, a1, h); }
TP_EXPORT DDSetResponse(A a1, uint32_t h) { return CardOp(tp::kDDSetResponse, a1, h); }
TP_EXPORT DDGetResponse(A a1, uint32_t h) { return CardOp(tp::kDDGetResponse, a1, h); }

#if !defined(TP_OMIT_OPTIONAL)
TP_EXPORT DDChangeSA(A a1, uint32_t h) { return CardOp(tp::kDDChangeSA, a1, h); }
TP_EXPORT DDLockDrive(uint32_t h) { return Answer(tp::kDDLockDrive, h); }
TP_EXPORT DDUnlockDrive(uint32_t h) { return Answer(tp::kDDUnlockDrive, h); }
TP_EXPORT DDErase(A a1, A a2, uint32_t h) { return CardOp(tp::kDDErase, a1, a2, h); }
TP_EXPORT DDSecureErase(A a1, uint32_t h) { return CardOp(tp::kDDSecureErase, a1, h); }
TP_EXPORT DDIOControl(A a1, A a2, A a3, A a4, A a5, A a6, A a7, uint32_t h) {
    return CardOp(tp::kDDIOControl, a1, a2, a3, a4, a5, a6, a7, h);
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
