// SDADV: a plug-in that answers whatever its script says, however odd:
// drive numbers 0, 27, 0xFFFF or with high bits, the same drive twice,
// results equal to the library's own codes, a DDInit that leaves the cell
// alone or calls the library's DDInit from inside. Built twice: SDADV0 with
// every entry point, SDADV1 without the optional ones.
#include <atomic>

#include "adversary.h"
#include "vantrell_plugin.h"

using namespace adv;
using A = uintptr_t;

namespace {

Control g_control;

void Hook(Entry e) {
    if (g_control.hook && g_control.hookAt == e + 1u) g_control.hook(e, g_control.hookCtx);
}

// Entry points may run on several threads at once: the record is written
// with atomic stores (the fuzz target reads it from one thread).
template <typename T> void Put(T &field, T value) { std::atomic_ref<T>(field).store(value, std::memory_order_relaxed); }
void Count(uint32_t &field) { std::atomic_ref<uint32_t>(field).fetch_add(1, std::memory_order_relaxed); }

template <typename... Args> DDStatus Answer(Entry e, Args... args) {
    Hook(e);
    Record &r = g_control.record;
    const uintptr_t list[] = {static_cast<uintptr_t>(args)...};
    Put(r.lastEntry, static_cast<uint32_t>(e));
    Put(r.lastArgc, static_cast<uint32_t>(sizeof...(args)));
    for (uint32_t i = 0; i < sizeof...(args); ++i) Put(r.lastArgs[i], list[i]);
    Count(r.calls[e]);
    return g_control.script.result[e];
}

} // namespace

#define EXPORT extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL

extern "C" DD_PLUGIN_EXPORT Control *AdversaryControl() { return &g_control; }

EXPORT DDSysInit() { return Answer(kDDSysInit); }
EXPORT DDSysDrive(uint32_t index, uint32_t *cell) {
    Hook(kDDSysDrive);
    Count(g_control.record.calls[kDDSysDrive]);
    if (index >= kIndexes) return 0x0BAD;
    const Script &s = g_control.script;
    if (!s.sysDriveLeave[index]) *cell = s.sysDriveCell[index];
    return s.sysDriveResult[index];
}
EXPORT DDInit(uint32_t *cell, uint32_t drive) {
    Record &r = g_control.record;
    const uint32_t onEntry = *cell;
    if (g_control.reenterArmed && g_control.script.reenterDrive && g_control.libraryInit) {
        g_control.reenterArmed = 0;
        uint32_t inner = 0xCCCCCCCC;
        r.reenterStatus = g_control.libraryInit(&inner, g_control.script.reenterDrive);
        r.reenterCell = inner;
        r.reentered = 1;
    }
    r.initCellOnEntry = onEntry; // after a nested call, which lands here too
    const DDStatus s = Answer(kDDInit, reinterpret_cast<A>(cell), drive);
    if (s == 0 && !g_control.script.initLeave) *cell = g_control.script.initHandle;
    return s;
}
EXPORT DDFini(uint32_t h) { return Answer(kDDFini, h); }
EXPORT DDChkSDCard(uint32_t drive, A arg) { return Answer(kDDChkSDCard, drive, arg); }
EXPORT DDIdentify(A a1, A a2, A a3, A a4, A a5, A a6, A a7, A a8, A a9, A a10, A a11, uint32_t h) {
    return Answer(kDDIdentify, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, h);
}
EXPORT DDSecureIdentify(A a1, uint32_t h) { return Answer(kDDSecureIdentify, a1, h); }
EXPORT DDSecureRead(A a1, A a2, A a3, uint32_t h) { return Answer(kDDSecureRead, a1, a2, a3, h); }
EXPORT DDSecureWrite(A a1, A a2, A a3, uint32_t h) { return Answer(kDDSecureWrite, a1, a2, a3, h); }
EXPORT DDReadPT(A a1, A a2, A a3, uint32_t h) { return Answer(kDDReadPT, a1, a2, a3, h); }
EXPORT DDWritePT(A a1, A a2, A a3, uint32_t h) { return Answer(kDDWritePT, a1, a2, a3, h); }
EXPORT DDReadMKB(A a1, A a2, A a3, A a4, uint32_t h) { return Answer(kDDReadMKB, a1, a2, a3, a4, h); }
EXPORT DDGetMID(A a1, A a2, uint32_t h) { return Answer(kDDGetMID, a1, a2, h); }
EXPORT DDSetChallenge(A a1, uint32_t h) { return Answer(kDDSetChallenge, a1, h); }
EXPORT DDGetChallenge(A a1, uint32_t h) { return Answer(kDDGetChallenge, a1, h); }
EXPORT DDSetResponse(A a1, uint32_t h) { return Answer(kDDSetResponse, a1, h); }
EXPORT DDGetResponse(A a1, uint32_t h) { return Answer(kDDGetResponse, a1, h); }

#ifndef ADV_NO_OPTIONAL
EXPORT DDSysFini() { return Answer(kDDSysFini); }
EXPORT DDChangeSA(A a1, uint32_t h) { return Answer(kDDChangeSA, a1, h); }
EXPORT DDLockDrive(uint32_t h) { return Answer(kDDLockDrive, h); }
EXPORT DDUnlockDrive(uint32_t h) { return Answer(kDDUnlockDrive, h); }
EXPORT DDErase(A a1, A a2, uint32_t h) { return Answer(kDDErase, a1, a2, h); }
EXPORT DDSecureErase(A a1, uint32_t h) { return Answer(kDDSecureErase, a1, h); }
EXPORT DDIOControl(A a1, A a2, A a3, A a4, A a5, A a6, A a7, uint32_t h) {
    return Answer(kDDIOControl, a1, a2, a3, a4, a5, a6, a7, h);
}
#endif
