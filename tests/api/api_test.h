// Small helpers shared by the tests of the drive survey, handles, card
// operations and the drive lock.
#pragma once

#include <initializer_list>

#include "library_fixture.h"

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

} // namespace vtt
