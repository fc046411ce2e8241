// Small helpers shared by the tests of the drive survey, handles, card
// operations and the drive lock.
#pragma once

#include <initializer_list>
#include <source_location>

#include "library_fixture.h"
#include "shared_count_guard.h"
#include "shared_view.h"

namespace vtt {

inline uint32_t DriveBits(std::initializer_list<uint32_t> drives) {
    uint32_t bits = 0;
    for (uint32_t d : drives) bits |= 1u << d;
    return bits;
}

// Runs a survey; the mask of served drives.
inline uint32_t SurveyMask() {
    uint32_t mask = 0xFFFFFFFFu;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    return mask;
}

// A new handle on `drive`, 0 when DDInit refused (reported as a failure).
inline uint32_t Open(uint32_t drive) {
    uint32_t h = 0;
    EXPECT_DD(DD_OK, DDInit(&h, drive)) << "drive " << drive;
    return h;
}

// A card operation that every test plug-in variant exports and that tests
// no argument for null: tells whether a handle reaches its plug-in.
inline DDStatus Probe(uint32_t h) { return DDSecureRead(1, 2, 3, h); }

// Total calls of every entry point of a plug-in, to show that nothing at
// all reached it.
inline uint32_t AllCalls(const TestPlugin &p) {
    uint32_t n = 0;
    for (uint32_t e = 0; e < tp::kEntryCount; ++e) n += p.Calls(static_cast<tp::Entry>(e));
    return n;
}

// DDLockDrive and DDUnlockDrive as these tests call them. Each call must
// find the lock table's semaphore free and leave it free, whatever it
// answers: a call that kept it would otherwise only show as the next call's
// wait of the semaphore's full time-out (or its refusal), far from the cause.
// The failure names the call and the line that made it, and no case after
// this one runs.
inline void ExpectTableSemaphoreFree(const char *call, uint32_t h, const char *when,
                                     const std::source_location &where) {
    const SharedView::Semaphore s = SharedView::TableSemaphore();
    if (!s.found)
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "cannot see \"MS_ExHandleTbl\" " << when << " " << call << "(" << h << ")";
    else if (!s.Free()) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "\"MS_ExHandleTbl\" is taken " << when << " " << call << "(" << h << "): Count "
            << s.count << ", SpinLock " << s.spinLock
            << " (free: Count 1, SpinLock 0). The run stops after this case: every later call on the "
               "lock table would wait out the semaphore's time-out.";
        StopRunAfterThisCase();
    }
}

inline DDStatus CheckedLockCall(decltype(&DDLockDrive) call, const char *name, uint32_t h,
                                const std::source_location &where) {
    ExpectTableSemaphoreFree(name, h, "before", where);
    const DDStatus s = call(h);
    ExpectTableSemaphoreFree(name, h, "after", where);
    return s;
}

inline DDStatus LockDrive(uint32_t h, std::source_location where = std::source_location::current()) {
    return CheckedLockCall(DDLockDrive, "DDLockDrive", h, where);
}
inline DDStatus UnlockDrive(uint32_t h, std::source_location where = std::source_location::current()) {
    return CheckedLockCall(DDUnlockDrive, "DDUnlockDrive", h, where);
}

} // namespace vtt
