// SDFAULT: a well-behaved plug-in serving drives 1 to kFaultDrives, which
// checks every card operation that carries a CardCheck (card_check.h): the
// caller holds the drive or the drive was free, and the plug-in handle it
// receives is one it gave out for that drive.
#include <atomic>

#include "card_check.h"
#include "vantrell_plugin.h"

using namespace vtf;

namespace {

// Plays a card driver that judges the calls reaching it. The survey entry hands out drive numbers,
// opening a drive yields a handle carrying that number, and the card operations pass their first
// argument and handle to one checker. Findings go into the record the caller's CardCheck points
// to, while the status stays 0, so the application has to read that record itself.
std::atomic<uint32_t> g_nextHandle{1};

// Zero or a block without the magic is passed over and still answers 0. Any other a1 must be a
// readable address, since the magic is read through it.
DDStatus Check(uintptr_t a1, uint32_t h) {
    auto *c = reinterpret_cast<CardCheck *>(a1);
    if (!c || c->magic != kCardCheckMagic) return 0;
    Word32(c->reached).store(1, std::memory_order_relaxed);
    if (FaultHandleDrive(h) != c->drive)
        RecordViolation(c->violations, 2, c->drive, h, c->me);
    const uint64_t now = Word64(*c->holder).load();
    const uint32_t owner = HolderOwner(now);
    // An equal word means the holder has not changed since the caller's read: HolderWord raises
    // the high half even when the same owner comes back.
    if (now == c->snapshot && owner != 0 && owner != c->me)
        RecordViolation(c->violations, 1, c->drive, owner, c->me);
    return 0;
}

} // namespace

#define EXPORT extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL
using A = uintptr_t;

EXPORT DDSysInit() { return 0; }
EXPORT DDSysFini() { return 0; }
EXPORT DDSysDrive(uint32_t index, uint32_t *cell) {
    *cell = index < kFaultDrives ? index + 1 : 0;
    return 0;
}
// Drive 3 with the counter at 5 gives 0x00030005, from which FaultHandleDrive gets 3 back. The low
// half wraps after 65536 opens.
EXPORT DDInit(uint32_t *cell, uint32_t drive) {
    *cell = (drive & 0xFFFFu) << 16 | (g_nextHandle.fetch_add(1) & 0xFFFFu);
    return 0;
}
EXPORT DDFini(uint32_t) { return 0; }
EXPORT DDChkSDCard(uint32_t, A) { return 0; }
EXPORT DDLockDrive(uint32_t) { return 0; }
EXPORT DDUnlockDrive(uint32_t) { return 0; }
EXPORT DDIdentify(A a1, A, A, A, A, A, A, A, A, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDSecureIdentify(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDSecureRead(A a1, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDSecureWrite(A a1, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDReadPT(A a1, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDWritePT(A a1, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDReadMKB(A a1, A, A, A, uint32_t h) { return Check(a1, h); }
EXPORT DDGetMID(A a1, A, uint32_t h) { return Check(a1, h); }
EXPORT DDSetChallenge(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDGetChallenge(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDSetResponse(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDGetResponse(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDChangeSA(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDErase(A a1, A, uint32_t h) { return Check(a1, h); }
EXPORT DDSecureErase(A a1, uint32_t h) { return Check(a1, h); }
EXPORT DDIOControl(A a1, A, A, A, A, A, A, uint32_t h) { return Check(a1, h); }
