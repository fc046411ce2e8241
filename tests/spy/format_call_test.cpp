// A trace line is read back by ddtool trace and by people's own scripts:
// each kind of argument, status and duration comes out byte for byte as
// documented, whatever the spy formats it with.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "format_call.h"

namespace {

// Builds calls by hand, has spy::FormatCall turn each into a trace line and compares that with the
// expected text. Line supplies the process and thread numbers, 4242 and 77, so only the function,
// arguments, status, times and dump limit vary from row to row. Addresses differ between runs, so
// the expected text is put together around Hex, which prints them as the trace does.
std::string Hex(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::string Line(spy::Fn fn, std::initializer_list<uintptr_t> args, DDStatus status, uint64_t startNs,
                 uint64_t endNs, size_t dumpBytes = 0) {
    // The call gets a pointer into this vector, so the vector has to live until FormatCall
    // returns.
    const std::vector<uintptr_t> a(args);
    const spy::Call call{fn, static_cast<int>(a.size()), a.data(), status, startNs, endNs};
    // Text already in the string has to survive: each expected line starts with this prefix, so
    // FormatCall must append, not overwrite.
    std::string out = "kept:";
    spy::FormatCall(out, call, 4242, 77, dumpBytes);
    return out;
}

TEST(FormatCall, EachKindOfArgumentStatusAndDurationReadsAsDocumented) {
    uint32_t cell = 5, mask = 0xA;
    unsigned char bytes[20];
    // Every byte up to index 15 repeats its hex digit: 0x00, 0x11, 0x22, 0x33. A limit of 4 on 20
    // bytes therefore reads {4/20:00112233}, and a limit of 8 on 2 bytes reads {2:0011}.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i * 17);
    // An address in the first page, which is normally not mapped; the formatter has to report it
    // instead of crashing on it.
    const uintptr_t unreadable = 8;
    // Times go in as nanoseconds and come out as microseconds, cut: a start of 1234567 reads 1234,
    // and a duration of 12399 reads 12.3us.
    struct Row {
        const char *name;
        std::string got, want;
    } rows[] = {
        {"no arguments, tenths of a µs cut, not rounded", Line(spy::Fn::DDSysInit, {}, DD_OK, 1234567, 1234567 + 12399),
         "kept:1234 4242 77 DDSysInit() = DD_OK (0x0000) 12.3us\n"},
        {"the library's error by name and number", Line(spy::Fn::DDFini, {0}, DD_ERR_BAD_HANDLE, 0, 1000000000),
         "kept:0 4242 77 DDFini(h=0) = DD_ERR_BAD_HANDLE (0x1102) 1000000.0us\n"},
        {"a plug-in's code by number; raw in lowercase hex; under 100 ns",
         Line(spy::Fn::DDChkSDCard, {3, 0xDEADBEEF}, 0x200C, UINT64_MAX - 99, UINT64_MAX),
         "kept:18446744073709551 4242 77 DDChkSDCard(drive=3, arg=0xdeadbeef) = 0x200C 0.0us\n"},
        {"nine zeros inside a large number", Line(spy::Fn::DDErase, {4000000000u, 7, 1}, DD_OK,
                                                  5000000000000000ull, 5000000000000000ull),
         "kept:5000000000000 4242 77 DDErase(block=4000000000, count=7, h=1) = DD_OK (0x0000) 0.0us\n"},
        {"a drive with high bits; the cell the library wrote",
         Line(spy::Fn::DDInit, {reinterpret_cast<uintptr_t>(&cell), 0x30001}, DD_OK, 1000, 3500),
         "kept:1 4242 77 DDInit(cell=" + Hex(&cell) + "->5, drive=0x30001(drive 1)) = DD_OK (0x0000) 2.5us\n"},
        {"a cell that cannot be read", Line(spy::Fn::DDInit, {unreadable, 2}, DD_OK, 1000, 2000),
         "kept:1 4242 77 DDInit(cell=0x8->(unreadable), drive=2) = DD_OK (0x0000) 1.0us\n"},
        {"a mask in eight hex digits", Line(spy::Fn::DDEnumSDDrive, {reinterpret_cast<uintptr_t>(&mask)}, DD_OK, 0, 0),
         "kept:0 4242 77 DDEnumSDDrive(mask=" + Hex(&mask) + "->0x0000000a) = DD_OK (0x0000) 0.0us\n"},
        {"a cell on failure is not read", Line(spy::Fn::DDInit, {reinterpret_cast<uintptr_t>(&cell), 1},
                                               DD_ERR_NO_FREE_HANDLE, 0, 0),
         "kept:0 4242 77 DDInit(cell=" + Hex(&cell) + ", drive=1) = DD_ERR_NO_FREE_HANDLE (0x1103) 0.0us\n"},
        {"a buffer's first bytes of more",
         Line(spy::Fn::DDGetMID, {reinterpret_cast<uintptr_t>(bytes), 20, 3}, DD_OK, 0, 0, 4),
         "kept:0 4242 77 DDGetMID(buf=" + Hex(bytes) + "{4/20:00112233}, len=20, h=3) = DD_OK (0x0000) 0.0us\n"},
        {"a buffer shown whole", Line(spy::Fn::DDGetMID, {reinterpret_cast<uintptr_t>(bytes), 2, 3}, DD_OK, 0, 0, 8),
         "kept:0 4242 77 DDGetMID(buf=" + Hex(bytes) + "{2:0011}, len=2, h=3) = DD_OK (0x0000) 0.0us\n"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports each differing row by name.
    for (const Row &row : rows) EXPECT_EQ(row.want, row.got) << row.name;
}

} // namespace
