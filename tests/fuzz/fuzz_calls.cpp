// Fuzz target: sequences of exported calls with arbitrary arguments against
// two copies of the test plug-in (SDADV0 and SDADV1) whose answers come from
// the input too. Every result is
// checked against a model of the library's rules (tables, drive map, locks),
// and every call that reaches a plug-in is checked for the arguments and the
// plug-in handle it carries. A mismatch aborts, so libFuzzer keeps it.
//
// The program runs in a folder whose SDA folder holds SDADV0 and SDADV1 and
// where no other process uses the library (its state is machine-wide).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_control.h"
#include "support/files.h"
#include "support/library.h"
#include "test_plugin_control.h"
#include "vantrell.h"

using namespace tp;
using A = uintptr_t;

namespace {

// ---- Input ----------------------------------------------------------------

class Reader {
public:
    // Borrows the input bytes without copying them, so they must outlive the Reader.
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool More() const { return n_ > 0; }
    uint8_t U8() {
        // Past the end the reader yields zeros, so decoding code needs no length checks and a
        // truncated input still gives a complete script. Loops that take operations from the input
        // stop on More() instead.
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint32_t U32() {
        uint32_t v = 0;
        // The first byte becomes the highest: 12 34 56 78 reads as 0x12345678. Bytes missing at
        // the end count as zeros in the low places.
        for (int i = 0; i < 4; ++i) v = v << 8 | U8();
        return v;
    }
    // Mostly values near the edges and the library's own codes.
    uint32_t Value() {
        static const uint32_t kValues[] = {
            0, 1, 2, 3, 4, 5, 25, 26, 27, 98, 99, 100, 101, 0xFFFF, 0x10000, 0x10003, 0x7FFFFFFF,
            0x80000000u, 0xFFFFFFFFu, 0x1001, 0x1002, 0x1003, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A,
            0x1081, 0x1082, 0x1101, 0x1102, 0x1103, 0x1181, 0x1200, 0x1300, 0x1380};
        constexpr uint32_t kCount = sizeof kValues / sizeof kValues[0];
        const uint8_t b = U8();
        // Bytes below 0xF0 pick from the 36 table values, wrapping round: byte 40 gives index 4,
        // the value 4. The other 16 byte values read four more bytes as a raw number.
        return b < 0xF0 ? kValues[b % kCount] : U32();
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// Does not return, so callers need no path for carrying on after a failed check.
[[noreturn]] void Mismatch(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "MISMATCH: ");
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::abort();
}

void ExpectStatus(const char *call, DDStatus want, DDStatus got) {
    if (want != got) Mismatch("%s returned 0x%X, the rules say 0x%X", call, got, want);
}

// ---- The plug-ins ---------------------------------------------------------

constexpr uint32_t kSlots = 2;
// FindSlots fills this array and the next one at start-up. They are indexed by the slot numbers
// that Model::map holds.
ControlBlock *g_ctl[kSlots]; // by library slot
bool g_optional[kSlots];    // whether the slot's plug-in has the optional entries

// The script: the answers of the control block that an input sets.
void DefaultScript(ControlBlock &s) {
    for (auto &r : s.result) r = 0;
    for (uint32_t i = 0; i < kSysDriveIndexes; ++i) {
        s.sysDriveResult[i] = 0;
        // A zero cell ends the drive list, so a default script serves no drive until a caller
        // fills in some cells.
        s.sysDriveCell[i] = 0;
        s.sysDriveLeaveCell[i] = 0;
    }
    s.initHandle = 0x00AD0000;
    s.initLeaveCell = 0;
    s.reenterDrive = 0;
}

void ReadScript(Reader &in, ControlBlock &s) {
    DefaultScript(s);
    for (uint32_t i = 0; i < kSysDriveIndexes; ++i) {
        // Bit 7 asks for a scripted result, bit 6 leaves the cell unwritten, and the low six bits
        // choose the cell. For example 0x05 gives cell 5, while 0x25 followed by 0x03 gives
        // 0x00030005, which the survey still takes as drive 5 because it looks at the low 16 bits.
        const uint8_t b = in.U8();
        if (b & 0x80) s.sysDriveResult[i] = in.Value();
        s.sysDriveLeaveCell[i] = (b & 0x40) != 0;
        const uint8_t v = b & 0x3F;
        if (v < 27) s.sysDriveCell[i] = v;                          // drives, 0 ends the list
        else if (v < 32) s.sysDriveCell[i] = in.Value();            // anything
        else s.sysDriveCell[i] = (v & 0x1F) | uint32_t(in.U8()) << 16; // high bits
        // The cells after this one keep the zeros of DefaultScript, so the list ends there and no
        // input bytes are spent on the rest.
        if (v == 0) break;
    }
    // Up to five entries get a scripted result. The same entry may be drawn twice, and then the
    // later value stands.
    for (uint32_t n = in.U8() % 6; n > 0; --n) s.result[in.U8() % kEntryCount] = in.Value();
    s.initHandle = in.Value();
    s.initLeaveCell = in.U8() & 1;
}

// A script for the end of each input: slot 0 serves every drive and every
// DDFini succeeds, so that every open handle can be closed.
void CleanupScript(ControlBlock &s, bool serveAll) {
    DefaultScript(s);
    // Index i claims drive i + 1. Without serveAll the first cell stays 0, so that plug-in claims
    // nothing and cannot compete for a drive.
    if (serveAll)
        for (uint32_t i = 0; i < kSysDriveIndexes; ++i) s.sysDriveCell[i] = i + 1;
}

// ---- The model --------------------------------------------------------------

constexpr uint32_t kRows = 100;
// Marks a drive that no slot serves, and in the operations below a call that must not reach a
// plug-in.
constexpr int32_t kNone = -1;

// The state the library should be in after the calls made so far. An operation works out the
// expected status from it and compares that with the real answer, and a successful call must
// change both alike, or later checks fail for the wrong reason.
struct Model {
    bool started = false;
    uint32_t sysInitCount = 0; // no other process shares this library
    // Indexed by drive number, 1 to 26; the value is the slot that serves the drive. Element 0 is
    // never given a slot.
    int32_t map[27];
    struct Row {
        // The row index is the handle the caller holds and dh is the plug-in's own handle for it.
        // A drive of 0 marks a free row.
        uint32_t drive, dh;
    } rows[kRows];
    struct LockEntry {
        // Indexed by drive. State 1 means locked, and handle then names the row that owns the
        // lock; closing that row does not clear the entry.
        uint32_t state, handle;
    } locks[27];

    void ResetMap() {
        for (int32_t &m : map) m = kNone;
    }
    void ResetRows() {
        for (Row &r : rows) r = {0, 0xFFFFFFFFu};
    }
    void ResetLocks() {
        for (LockEntry &l : locks) l = {0, 0xFFFFFFFFu};
    }
    bool AnyOpen() const {
        for (const Row &r : rows)
            if (r.drive) return true;
        return false;
    }
    // The survey, as the rules give it, with the DDSysDrive calls it makes.
    void Survey(uint32_t (&calls)[kSlots]) {
        ResetMap();
        for (uint32_t s = 0; s < kSlots; ++s) {
            calls[s] = 0;
            const ControlBlock &sc = *g_ctl[s];
            // A failing result skips one index, but a zero drive or one already claimed ends this
            // slot's list. With cells 3, 5, 0 in slot 0 and 5, 7 in slot 1, slot 0 is asked three
            // times and gets drives 3 and 5; slot 1 is asked once, stops at 5, and drive 7 stays
            // unserved.
            for (uint32_t i = 0; i < kSysDriveIndexes; ++i) {
                ++calls[s];
                if (sc.sysDriveResult[i] != 0) continue;
                // A cell the plug-in leaves alone counts as 0, and so ends the list.
                const uint32_t cell = sc.sysDriveLeaveCell[i] ? 0 : sc.sysDriveCell[i].load();
                const uint32_t d = cell & 0xFFFF;
                if (d == 0) break;
                if (d > 26) continue;
                if (map[d] != kNone) break;
                map[d] = static_cast<int32_t>(s);
            }
        }
    }
};

Model g_model;

// Counts the DDSysDrive calls up to now, so build it before calling the library. ModelSurvey then
// adds the calls it predicts; if no survey is predicted, CheckSurveyCalls demands that the
// counters have not moved.
struct SurveyProbe {
    uint32_t before[kSlots];
    SurveyProbe() {
        for (uint32_t s = 0; s < kSlots; ++s) before[s] = g_ctl[s]->calls[kDDSysDrive];
    }
};

void ModelSurvey(SurveyProbe &probe) {
    uint32_t calls[kSlots];
    g_model.Survey(calls);
    // Adds rather than assigns, because a DDInit with a nested one inside can survey twice, once
    // for each drive it does not know.
    for (uint32_t s = 0; s < kSlots; ++s) probe.before[s] += calls[s];
}

void CheckSurveyCalls(const SurveyProbe &probe) {
    for (uint32_t s = 0; s < kSlots; ++s)
        if (g_ctl[s]->calls[kDDSysDrive] != probe.before[s])
            Mismatch("slot %u: %u DDSysDrive calls, the rules say %u", s,
                     g_ctl[s]->calls[kDDSysDrive].load(), probe.before[s]);
}

// The last call that reached slot s was `entry` with these arguments.
template <typename... Args> void ExpectReached(uint32_t s, uint32_t callsBefore, Entry entry, Args... args) {
    const ControlBlock &r = *g_ctl[s];
    // The count must have grown by exactly one, so both a lost call and a repeated one are caught.
    if (r.calls[entry] != callsBefore + 1)
        Mismatch("entry %u of slot %u was called %u times, expected once", entry, s, r.calls[entry] - callsBefore);
    // Arguments are widened to uintptr_t to compare with the recorded ones. At least one argument
    // is needed, since the array takes its size from them.
    const uintptr_t want[] = {static_cast<uintptr_t>(args)...};
    if (r.lastEntry != entry || r.lastArgc[entry] != sizeof...(args))
        Mismatch("slot %u: last call was entry %u", s, r.lastEntry.load());
    for (uint32_t i = 0; i < sizeof...(args); ++i)
        if (r.lastArgs[entry][i] != want[i])
            Mismatch("entry %u of slot %u got argument %u = 0x%llX, expected 0x%llX", entry, s, i,
                     (unsigned long long)r.lastArgs[entry][i].load(), (unsigned long long)want[i]);
}

void ExpectNotReached(Entry entry, const uint32_t (&before)[kSlots]) {
    for (uint32_t s = 0; s < kSlots; ++s)
        if (g_ctl[s]->calls[entry] != before[s]) Mismatch("entry %u reached slot %u against the rules", entry, s);
}

// A snapshot of one entry's counters in both slots, taken before the library call that it is used
// to check.
struct CallCounts {
    uint32_t c[kSlots];
    explicit CallCounts(Entry e) {
        for (uint32_t s = 0; s < kSlots; ++s) c[s] = g_ctl[s]->calls[e];
    }
};

// Callers cut the parameter to its low 16 bits first, so 0x10003 passes as drive 3.
bool ValidDrive(uint32_t d) { return d >= 1 && d <= 26; }

// ---- DDInit, with a plug-in that may call it again from inside -------------

struct InitOutcome {
    DDStatus status;
    uint32_t cell;         // what the caller's cell must hold afterwards
    int32_t slot = kNone;  // the plug-in called, if any
    bool nested = false;   // that plug-in calls DDInit from inside
    DDStatus nestedStatus = 0;
    uint32_t nestedCell = 0;
};

// The model of DDInit(param) with the caller's cell holding cellBefore. A
// plug-in armed to re-enter makes the nested call before it answers, while
// the outer call's row is taken.
InitOutcome ModelInit(uint32_t param, uint32_t cellBefore, SurveyProbe &probe, bool reenter) {
    // The order of these tests matters: when several refusals apply, the first one decides the
    // status. Refusals up to the full table leave the caller's cell as it was.
    if (!g_model.started) return {DD_ERR_NOT_INIT, cellBefore};
    const uint32_t d = param & 0xFFFF;
    if (!ValidDrive(d)) return {DD_ERR_BAD_DRIVE, cellBefore};
    // A survey happens only when the drive is not mapped yet. A drive that is already mapped keeps
    // its slot even if the scripts have changed since.
    if (g_model.map[d] == kNone) ModelSurvey(probe);
    const int32_t s = g_model.map[d];
    if (s == kNone) return {DD_ERR_NO_DRIVER, cellBefore};
    // Handles start at 1 and the lowest free row is taken: with 1 and 3 open the next is 2.
    // Reaching kRows means that all 99 rows are in use.
    uint32_t row = 1;
    while (row < kRows && g_model.rows[row].drive) ++row;
    if (row == kRows) return {DD_ERR_NO_FREE_HANDLE, cellBefore};
    const ControlBlock &sc = *g_ctl[s];
    InitOutcome out{DD_OK, row, s};
    if (reenter && sc.reenterDrive) {
        // Any non-zero drive marks the row as taken, so the nested call must get a different one:
        // if the outer call holds row 1 and the others are free, the nested one gets 2. The row is
        // freed again below and filled only if the plug-in succeeds.
        g_model.rows[row].drive = 0xFFFF;
        // Passing false stops the nesting at one level. The slot of the outer call was chosen
        // before this, so a survey made by the nested call does not change who answers the outer
        // one.
        const InitOutcome inner = ModelInit(sc.reenterDrive, 0xCCCCCCCC, probe, false);
        g_model.rows[row].drive = 0;
        out.nested = true;
        out.nestedStatus = inner.status;
        out.nestedCell = inner.cell;
    }
    // The plug-in's own error comes back unchanged, but the cell becomes 0, unlike the refusals
    // above, which do not touch it.
    if (sc.result[kDDInit] != 0) {
        out.status = sc.result[kDDInit];
        out.cell = 0;
        return out;
    }
    // The row keeps the bare drive number. If the plug-in leaves its cell alone, its handle is the
    // whole parameter, since the cell held that on entry: 0x03000005 gives drive 5 and handle
    // 0x03000005.
    g_model.rows[row] = {d, sc.initLeaveCell ? param : sc.initHandle.load()};
    return out;
}

void OpInit(Reader &in) {
    const bool nullCell = (in.U8() & 7) == 0;
    const uint32_t param = in.Value() | (in.U8() & 1 ? uint32_t(in.U8()) << 24 : 0);
    const bool reenter = (in.U8() & 3) == 0;
    const uint32_t reenterDrive = reenter ? in.Value() : 0;
    for (ControlBlock *c : g_ctl) {
        c->reenterDrive = reenterDrive;
        c->reenterArmed = 0;
        c->reentered = 0;
    }
    SurveyProbe probe;
    const CallCounts before(kDDInit);
    uint32_t cell = 0x5A5A5A5A;
    // Covers the null cell, for which ModelInit is not asked: a library that is not started
    // reports that first, before the null pointer.
    InitOutcome want{g_model.started ? DD_ERR_NULL_PARAM : DD_ERR_NOT_INIT, cell};
    if (!nullCell) want = ModelInit(param, cell, probe, reenter);
    // Only the plug-in that serves the outer call re-enters.
    if (want.nested) g_ctl[want.slot]->reenterArmed = 1;
    const DDStatus got = DDInit(nullCell ? nullptr : &cell, param);
    ExpectStatus("DDInit", want.status, got);
    if (!nullCell && cell != want.cell) Mismatch("DDInit left 0x%X in the cell, expected 0x%X", cell, want.cell);
    CheckSurveyCalls(probe);
    // The slot is set even when the plug-in answered with an error, so the arguments of failed
    // calls are checked too.
    if (want.slot != kNone) {
        const ControlBlock &r = *g_ctl[want.slot];
        if (r.lastEntry != kDDInit || r.lastArgs[kDDInit][1] != param)
            Mismatch("the plug-in's DDInit did not get the whole drive parameter");
        if (r.initCellOnEntry != param)
            Mismatch("the plug-in's cell held 0x%X on entry, not the drive parameter", r.initCellOnEntry.load());
        if (want.nested) {
            if (!r.reentered) Mismatch("the re-entering plug-in did not re-enter");
            ExpectStatus("nested DDInit", want.nestedStatus, r.reenterStatus);
            if (r.reenterCell != want.nestedCell)
                Mismatch("nested DDInit left 0x%X in the cell, expected 0x%X", r.reenterCell.load(), want.nestedCell);
        }
    } else {
        ExpectNotReached(kDDInit, before.c);
    }
    // Disarms both plug-ins, so that a DDInit made by a later operation does not re-enter by
    // accident.
    for (ControlBlock *c : g_ctl) {
        c->reenterDrive = 0;
        c->reenterArmed = 0;
    }
}

// ---- Handle calls ------------------------------------------------------------

// Handle resolution as the rules give it: the slot, or kNone.
int32_t Resolve(uint32_t h) {
    if (h >= kRows || g_model.rows[h].drive == 0) return kNone;
    // The slot comes from the current map, not from the time the handle was opened. A later survey
    // can therefore leave an open handle without a plug-in or move it to the other one.
    return g_model.map[g_model.rows[h].drive];
}

uint32_t PickHandle(Reader &in) {
    const uint8_t b = in.U8();
    // Three quarters of the byte values look for an open handle, from b modulo 100 and wrapping
    // round: with 3 and 60 open, byte 150 starts at 50 and finds 60. If none is open, or for
    // higher bytes, the handle is arbitrary, which exercises the refusals.
    if (b < 0xC0) {
        // An open one if there is any, counted from a random start.
        for (uint32_t k = 0; k < kRows; ++k) {
            const uint32_t h = (b + k) % kRows;
            if (g_model.rows[h].drive) return h;
        }
    }
    return in.Value();
}

void OpFini(Reader &in) {
    const uint32_t h = PickHandle(in);
    const CallCounts before(kDDFini);
    DDStatus want;
    int32_t s = kNone;
    if (!g_model.started) {
        want = DD_ERR_NOT_INIT;
    } else if ((s = Resolve(h)) == kNone) {
        want = DD_ERR_BAD_HANDLE;
    } else {
        // Whatever error the plug-in gives, the caller sees DD_ERR_SYSTEM, and the row stays open
        // so that the handle can be closed later.
        want = g_ctl[s]->result[kDDFini] != 0 ? DD_ERR_SYSTEM : DD_OK;
    }
    // Read before the row is cleared below. For a handle outside the table the 0 is not used,
    // because no plug-in is expected to be reached.
    const uint32_t dh = h < kRows ? g_model.rows[h].dh : 0;
    ExpectStatus("DDFini", want, DDFini(h));
    if (s != kNone) {
        ExpectReached(s, before.c[s], kDDFini, dh);
        if (want == DD_OK) g_model.rows[h] = {0, 0xFFFFFFFFu};
    } else {
        ExpectNotReached(kDDFini, before.c);
    }
}

void OpChkSDCard(Reader &in) {
    const uint32_t param = in.Value() | (in.U8() & 1 ? uint32_t(in.U8()) << 16 : 0);
    const A arg = in.Value();
    SurveyProbe probe;
    const CallCounts before(kDDChkSDCard);
    DDStatus want;
    int32_t s = kNone;
    const uint32_t d = param & 0xFFFF;
    if (!g_model.started) {
        want = DD_ERR_NOT_INIT;
    } else if (!ValidDrive(d)) {
        want = DD_ERR_BAD_DRIVE;
    } else {
        if (g_model.map[d] == kNone) ModelSurvey(probe);
        s = g_model.map[d];
        // An unserved drive has another code here than in DDInit, and any plug-in error becomes
        // DD_ERR_CARD_CHECK. The plug-in must still get the whole parameter, high bits included.
        want = s == kNone ? DD_ERR_DRIVE_NOT_FOUND
                          : (g_ctl[s]->result[kDDChkSDCard] != 0 ? DD_ERR_CARD_CHECK : DD_OK);
    }
    ExpectStatus("DDChkSDCard", want, DDChkSDCard(param, arg));
    CheckSurveyCalls(probe);
    if (s != kNone) ExpectReached(s, before.c[s], kDDChkSDCard, param, arg);
    else ExpectNotReached(kDDChkSDCard, before.c);
}

void OpEnum(Reader &in) {
    const bool nullMask = (in.U8() & 7) == 0;
    SurveyProbe probe;
    uint32_t mask = 0xA5A5A5A5;
    DDStatus want = !g_model.started ? DD_ERR_NOT_INIT : nullMask ? DD_ERR_NULL_PARAM : DD_OK;
    // Unlike DDInit, this surveys on every accepted call, even with handles open, and so can
    // change which plug-in an open handle resolves to.
    if (want == DD_OK) ModelSurvey(probe);
    ExpectStatus("DDEnumSDDrive", want, DDEnumSDDrive(nullMask ? nullptr : &mask));
    CheckSurveyCalls(probe);
    if (want == DD_OK) {
        uint32_t bits = 0;
        // Drive d is bit d, so drives 1 and 3 give 0xA and bit 0 stays clear.
        for (uint32_t d = 1; d <= 26; ++d)
            if (g_model.map[d] != kNone) bits |= 1u << d;
        if (mask != bits) Mismatch("DDEnumSDDrive gave 0x%X, the rules say 0x%X", mask, bits);
    } else if (!nullMask && mask != 0xA5A5A5A5) {
        Mismatch("refused DDEnumSDDrive wrote the mask");
    }
}

// Which zero arguments are refused before the handle is looked at: none, the first one, or any of
// the eleven.
enum class Nulls { None, First, All };
struct CardOpInfo {
    Entry entry;
    uint32_t args; // before the handle
    Nulls nulls;
    bool optional;
};
// The argument counts must agree with the calls in CallCardOp, because OpCard uses them to find
// the handle in the recorded arguments.
const CardOpInfo kCardOps[] = {
    {kDDIdentify, 11, Nulls::All, false},     {kDDSecureIdentify, 1, Nulls::First, false},
    {kDDSecureRead, 3, Nulls::First, false},  {kDDSecureWrite, 3, Nulls::First, false},
    {kDDReadPT, 3, Nulls::First, false},      {kDDWritePT, 3, Nulls::First, false},
    {kDDReadMKB, 4, Nulls::First, false},     {kDDGetMID, 2, Nulls::First, false},
    {kDDSetChallenge, 1, Nulls::First, false}, {kDDGetChallenge, 1, Nulls::First, false},
    {kDDSetResponse, 1, Nulls::First, false}, {kDDGetResponse, 1, Nulls::First, false},
    {kDDChangeSA, 1, Nulls::None, true},      {kDDErase, 2, Nulls::None, true},
    {kDDSecureErase, 1, Nulls::None, true},   {kDDIOControl, 7, Nulls::None, true},
};

DDStatus CallCardOp(Entry e, const A (&a)[11], uint32_t h) {
    switch (e) {
    case kDDIdentify: return DDIdentify(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], h);
    case kDDSecureIdentify: return DDSecureIdentify(a[0], h);
    case kDDSecureRead: return DDSecureRead(a[0], a[1], a[2], h);
    case kDDSecureWrite: return DDSecureWrite(a[0], a[1], a[2], h);
    case kDDReadPT: return DDReadPT(a[0], a[1], a[2], h);
    case kDDWritePT: return DDWritePT(a[0], a[1], a[2], h);
    case kDDReadMKB: return DDReadMKB(a[0], a[1], a[2], a[3], h);
    case kDDGetMID: return DDGetMID(a[0], a[1], h);
    case kDDSetChallenge: return DDSetChallenge(a[0], h);
    case kDDGetChallenge: return DDGetChallenge(a[0], h);
    case kDDSetResponse: return DDSetResponse(a[0], h);
    case kDDGetResponse: return DDGetResponse(a[0], h);
    case kDDChangeSA: return DDChangeSA(a[0], h);
    case kDDErase: return DDErase(a[0], a[1], h);
    case kDDSecureErase: return DDSecureErase(a[0], h);
    case kDDIOControl: return DDIOControl(a[0], a[1], a[2], a[3], a[4], a[5], a[6], h);
    default: std::abort();
    }
}

void OpCard(Reader &in) {
    const CardOpInfo &op = kCardOps[in.U8() % (sizeof kCardOps / sizeof kCardOps[0])];
    // Arguments: zero (null) or not; the library only passes them on.
    static uint8_t buffer[64];
    A a[11];
    const uint16_t nullBits = static_cast<uint16_t>(in.U8() | in.U8() << 8);
    // Even positions get an address in the buffer and odd ones a drawn value, unless their bit
    // makes them zero.
    for (uint32_t i = 0; i < 11; ++i)
        a[i] = nullBits >> i & 1 ? 0 : i & 1 ? in.Value() : reinterpret_cast<A>(buffer + i);
    const uint32_t h = PickHandle(in);
    const CallCounts before(op.entry);

    // Tested on the arguments themselves rather than on nullBits, because a drawn value can be 0
    // as well.
    bool nullHit = false;
    if (op.nulls == Nulls::First) nullHit = a[0] == 0;
    if (op.nulls == Nulls::All)
        for (uint32_t i = 0; i < 11; ++i) nullHit |= a[i] == 0;
    DDStatus want;
    int32_t s = kNone;
    if (!g_model.started) {
        want = DD_ERR_NOT_INIT;
    } else if (nullHit) {
        want = DD_ERR_NULL_PARAM;
    } else if ((s = Resolve(h)) == kNone) {
        want = DD_ERR_BAD_HANDLE;
    } else {
        const Model::LockEntry &l = g_model.locks[g_model.rows[h].drive];
        // Another handle's lock is reported ahead of a missing optional entry. Both refusals set s
        // back to kNone, so that the check below expects no plug-in call.
        if (l.state == 1 && l.handle != h) want = DD_ERR_LOCKED_BY_OTHER, s = kNone;
        else if (op.optional && !g_optional[s]) want = DD_ERR_NOT_SUPPORTED, s = kNone;
        else want = g_ctl[s]->result[op.entry];
    }
    const uint32_t dh = h < kRows ? g_model.rows[h].dh : 0;
    ExpectStatus("card operation", want, CallCardOp(op.entry, a, h));
    if (s == kNone) {
        ExpectNotReached(op.entry, before.c);
        return;
    }
    const ControlBlock &r = *g_ctl[s];
    // The plug-in gets the operation's arguments plus one more, its own handle, which comes last.
    if (r.calls[op.entry] != before.c[s] + 1 || r.lastEntry != op.entry || r.lastArgc[op.entry] != op.args + 1)
        Mismatch("card operation %u did not reach slot %u once", op.entry, s);
    for (uint32_t i = 0; i < op.args; ++i)
        if (r.lastArgs[op.entry][i] != a[i]) Mismatch("card operation %u: argument %u changed on the way", op.entry, i);
    if (r.lastArgs[op.entry][op.args] != dh)
        Mismatch("card operation %u got plug-in handle 0x%llX, expected 0x%X", op.entry,
                 (unsigned long long)r.lastArgs[op.entry][op.args].load(), dh);
}

void OpLock(Reader &in, bool lock) {
    const uint32_t h = PickHandle(in);
    const Entry entry = lock ? kDDLockDrive : kDDUnlockDrive;
    const CallCounts before(entry);
    DDStatus want;
    int32_t s = kNone;
    if (!g_model.started) {
        want = DD_ERR_NOT_INIT;
    } else if (h >= kRows || g_model.rows[h].drive == 0) {
        want = DD_ERR_BAD_HANDLE;
    } else {
        Model::LockEntry &l = g_model.locks[g_model.rows[h].drive];
        // The lock table is updated before the plug-in is considered. A DDLockDrive that the
        // plug-in then refuses gives DD_ERR_DRIVER_LOCK yet leaves the drive locked, and locking
        // twice through the same handle is refused as well.
        if (lock) {
            want = l.state == 0 ? DD_OK : DD_ERR_ALREADY_LOCKED;
            if (want == DD_OK) l = {1, h};
        } else {
            want = l.state == 1 && l.handle == h ? DD_OK : DD_ERR_NOT_LOCKED;
            if (want == DD_OK) l = {0, 0xFFFFFFFFu};
        }
        s = g_model.map[g_model.rows[h].drive];
        if (s == kNone) want = DD_ERR_BAD_HANDLE;
        else if (g_optional[s] && g_ctl[s]->result[entry] != 0) want = DD_ERR_DRIVER_LOCK;
    }
    const uint32_t dh = h < kRows ? g_model.rows[h].dh : 0;
    ExpectStatus(lock ? "DDLockDrive" : "DDUnlockDrive", want, lock ? DDLockDrive(h) : DDUnlockDrive(h));
    // A plug-in with the optional entries is called even when the lock table already refused, and
    // its error then replaces that status. A plug-in without them leaves the table's answer
    // standing.
    if (s != kNone && g_optional[s]) ExpectReached(s, before.c[s], entry, dh);
    else ExpectNotReached(entry, before.c);
}

void OpSysInit() {
    DDStatus want = DD_OK;
    if (g_model.started) {
        want = DD_ERR_ALREADY_INIT;
    } else {
        // Locks are cleared only by the first start, while the map and the rows are cleared by
        // every successful one.
        if (g_model.sysInitCount == 0) g_model.ResetLocks();
        g_model.started = true;
        g_model.ResetMap();
        g_model.ResetRows();
        ++g_model.sysInitCount;
    }
    ExpectStatus("DDSysInit", want, DDSysInit());
}

void OpSysFini() {
    DDStatus want = DD_OK;
    if (!g_model.started) want = DD_ERR_NOT_INIT;
    else if (g_model.AnyOpen()) want = DD_ERR_HANDLES_OPEN;
    ExpectStatus("DDSysFini", want, DDSysFini());
    if (want == DD_OK) {
        g_model.started = false;
        g_model.ResetMap();
        --g_model.sysInitCount;
    }
}

// Leaves the library stopped with nothing open, whatever the input did.
void Cleanup() {
    // The scripts are replaced first, so the survey below gives every drive to slot 0. Handles
    // whose drive had lost its plug-in then resolve again, and their DDFini succeeds.
    CleanupScript(*g_ctl[0], true);
    CleanupScript(*g_ctl[1], false);
    if (!g_model.started) return;
    uint32_t mask = 0;
    ExpectStatus("DDEnumSDDrive", DD_OK, DDEnumSDDrive(&mask));
    // Bits 1 to 26, one for each drive.
    if (mask != 0x7FFFFFEu) Mismatch("cleanup survey gave 0x%X", mask);
    for (uint32_t h = 1; h < kRows; ++h)
        if (g_model.rows[h].drive) ExpectStatus("DDFini", DD_OK, DDFini(h));
    // Must come before OpSysFini, which would otherwise still see open rows in the model and
    // expect a refusal.
    g_model.ResetRows();
    OpSysFini();
}

// Which of the two plug-in files the scan put in slot 0: the one whose
// DDInit serves a drive that both claim.
bool FindSlots() {
    const std::string sda = support::CurrentDir() + support::kSep + "SDA" + support::kSep;
    ControlBlock *a = vtfz::LoadControl(sda + "SDADV0" + support::kLibExt);
    ControlBlock *b = vtfz::LoadControl(sda + "SDADV1" + support::kLibExt);
    if (!a || !b) return false;
    for (ControlBlock *c : {a, b}) {
        c->libraryInit = &DDInit;
        DefaultScript(*c);
        // Both plug-ins claim drive 1 and nothing else. The survey gives it to slot 0, so the
        // DDInit below raises the call counter of the plug-in that sits there.
        c->sysDriveCell[0] = 1;
    }
    uint32_t h = 0;
    // A full cycle from start to stop, so the library is stopped again when the first input runs.
    if (DDSysInit() != DD_OK || DDInit(&h, 1) != DD_OK || DDFini(h) != DD_OK || DDSysFini() != DD_OK) return false;
    const bool aFirst = a->calls[kDDInit] == 1;
    g_ctl[0] = aFirst ? a : b;
    g_ctl[1] = aFirst ? b : a;
    g_optional[0] = aFirst;   // SDADV0 has the optional entries
    g_optional[1] = !aFirst;
    return true;
}

// ---- Calls from inside the plug-ins ---------------------------------------
//
// An input whose first byte is 0xE0 or above arms hooks in both plug-ins:
// at a chosen entry point the plug-in runs further calls taken from the
// input, from inside the library's call. The model cannot follow those, so
// such inputs check only that nothing crashes, that the answers keep their
// shape, and that the library can still be stopped cleanly at the end.

constexpr uint32_t kMaxDepth = 2;
Reader *g_chaosIn;
uint32_t g_depth;

void ChaosCall(Reader &in);

void ChaosHook(uint32_t, void *) {
    // Without the depth limit, a hook's call could reach a plug-in whose hook calls again, for as
    // long as the input lasts. Once the input is used up, hooks do nothing.
    if (g_depth >= kMaxDepth || !g_chaosIn->More()) return;
    ++g_depth;
    ChaosCall(*g_chaosIn);
    --g_depth;
}

void ChaosCall(Reader &in) {
    static uint8_t buffer[64];
    uint32_t cell = 0, mask = 0;
    switch (in.U8() % 10) {
    case 0: {
        const DDStatus s = DDSysInit();
        if (s != DD_OK && s != DD_ERR_ALREADY_INIT) Mismatch("DDSysInit answered 0x%X", s);
        break;
    }
    case 1: {
        const DDStatus s = DDSysFini();
        if (s != DD_OK && s != DD_ERR_NOT_INIT && s != DD_ERR_HANDLES_OPEN) Mismatch("DDSysFini answered 0x%X", s);
        break;
    }
    case 2:
        // The mask tests bit 0 and bits 27 to 31, which stand for no drive.
        if (DDEnumSDDrive(&mask) == DD_OK && (mask & 0xF8000001u)) Mismatch("DDEnumSDDrive gave 0x%X", mask);
        break;
    case 3:
        cell = 0x5A5A5A5A;
        if (DDInit(&cell, in.Value()) == DD_OK && (cell < 1 || cell > 99)) Mismatch("DDInit gave handle %u", cell);
        break;
    // Modulo 101 gives 0 to 100, which covers the 99 usable handles and the bad ones on either
    // side.
    case 4: DDFini(in.Value() % 101); break;
    case 5: DDChkSDCard(in.Value(), in.Value()); break;
    case 6: {
        A a[11];
        for (uint32_t i = 0; i < 11; ++i) a[i] = in.U8() & 1 ? 0 : reinterpret_cast<A>(buffer + i);
        CallCardOp(kCardOps[in.U8() % (sizeof kCardOps / sizeof kCardOps[0])].entry, a, in.Value() % 101);
        break;
    }
    case 7: DDLockDrive(in.Value() % 101); break;
    case 8: DDUnlockDrive(in.Value() % 101); break;
    // Can also run from a hook, so a script may change while the library is in the middle of a
    // call.
    default: ReadScript(in, *g_ctl[in.U8() & 1]); break;
    }
}

void Chaos(Reader &in) {
    // Hooks read from the same Reader as the loop below, so the bytes are used up in the order in
    // which the calls happen.
    g_chaosIn = &in;
    g_depth = 0;
    for (ControlBlock *c : g_ctl) {
        // 0 means no hook; any other value is the entry number plus one.
        c->hookAt = in.U8() % (kEntryCount + 1);
        c->hook = ChaosHook;
    }
    for (uint32_t ops = 0; in.More() && ops < 64; ++ops) ChaosCall(in);
    // Disarmed before the closing calls, so that these run without nested calls that could open
    // new handles.
    for (ControlBlock *c : g_ctl) c->hookAt = 0;
    // Whatever happened: close every handle and stop.
    CleanupScript(*g_ctl[0], true);
    CleanupScript(*g_ctl[1], false);
    uint32_t mask = 0;
    if (DDEnumSDDrive(&mask) == DD_OK)
        for (uint32_t h = 1; h < kRows; ++h) DDFini(h);
    const DDStatus s = DDSysFini();
    // DD_ERR_HANDLES_OPEN is not accepted here, as it would mean that a handle survived the loop
    // above. The library may already be stopped, because the input can call DDSysFini itself.
    if (s != DD_OK && s != DD_ERR_NOT_INIT) Mismatch("the final DDSysFini answered 0x%X", s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The slots are found once and hold for all inputs of the run.
    if (!FindSlots()) {
        std::fprintf(stderr, "run me in a folder whose SDA holds SDADV0 and SDADV1, used by no other process\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    // The selecting byte is consumed on this path only. On the other one it stays in the input and
    // begins the first script.
    if (size > 0 && data[0] >= 0xE0) {
        in.U8();
        for (ControlBlock *c : g_ctl) ReadScript(in, *c);
        // Must succeed, since both paths leave the library stopped at the end of an input.
        ExpectStatus("DDSysInit", DD_OK, DDSysInit());
        Chaos(in);
        return 0;
    }
    for (ControlBlock *c : g_ctl) ReadScript(in, *c);
    // The start count goes back to 0, so the OpSysInit below clears the locks in the model along
    // with the map and the rows.
    g_model = Model{};
    g_model.ResetLocks();
    OpSysInit();
    // An operation uses at least its selector byte, so short inputs end the loop by themselves;
    // the limit of 64 bounds the long ones.
    for (uint32_t ops = 0; in.More() && ops < 64; ++ops) {
        switch (in.U8() % 12) {
        case 0: OpInit(in); break;
        case 1: OpFini(in); break;
        case 2: OpChkSDCard(in); break;
        case 3: OpEnum(in); break;
        case 4:
        case 5: OpCard(in); break;
        case 6: OpLock(in, true); break;
        case 7: OpLock(in, false); break;
        case 8: OpSysFini(); break;
        case 9: OpSysInit(); break;
        // The model's map is not touched here: new drive answers count from the next survey, new
        // results from the next call.
        case 10: ReadScript(in, *g_ctl[in.U8() & 1]); break;
        default: OpInit(in); break;
        }
    }
    // Runs after every modelled input, so the next one starts with the library stopped and no
    // handle open.
    Cleanup();
    return 0;
}
