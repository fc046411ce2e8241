// Formats a call's line. Pointers the application passed are read only
// after the call returned DD_OK, and only through a copy that cannot fault:
// a plug-in may ignore an argument SDSim's layout calls a buffer, and a junk
// pointer there must not crash a program the library would not have
// crashed (it reads "unreadable"). Cells and buffers whose meaning is the
// plug-in's are read only when the user asked for bytes
// (VANTRELL_TRACE_BYTES), as only SDSim's layout is known.
#include "format_call.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "spy_os.h"
#include "vantrell_status.h"

namespace spy {
namespace {

// Numbers are written by hand: through the C library's printf they were
// most of a traced call's time.
// Digits are taken in 32-bit arithmetic, nine at a time from a larger
// number: on a 32-bit build each 64-bit division is a library call.
void AppendDec(std::string &out, uint64_t v) {
    char buf[20];
    char *p = buf + sizeof buf;
    while (v > 0xFFFFFFFFu) {
        uint32_t chunk = static_cast<uint32_t>(v % 1000000000u);
        v /= 1000000000u;
        for (int i = 0; i < 9; ++i) {
            *--p = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
    }
    uint32_t w = static_cast<uint32_t>(v);
    do {
        *--p = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w);
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

// At least `width` digits, zero-padded.
void AppendHexDigits(std::string &out, uint64_t v, int width, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[16];
    char *p = buf + sizeof buf;
    do {
        *--p = digits[v & 15];
        v >>= 4;
    } while (v);
    while (buf + sizeof buf - p < width) *--p = '0';
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

// "0x" and lowercase digits.
void AppendHex(std::string &out, uint64_t v) {
    out += "0x";
    AppendHexDigits(out, v, 1, false);
}

// "0x1234": a status by number.
void AppendStatusNumber(std::string &out, DDStatus status) {
    out += "0x";
    AppendHexDigits(out, static_cast<unsigned>(status), 4, true);
}

void AppendCell(std::string &out, uintptr_t address, bool hex) {
    uint32_t v;
    if (!os::CopyOwnMemory(address, &v, sizeof v))
        out += "->(unreadable)";
    else if (hex) {
        out += "->0x";
        AppendHexDigits(out, v, 8, false);
    } else {
        out += "->";
        AppendDec(out, v);
    }
}

void AppendBytes(std::string &out, uintptr_t address, size_t shown, uint64_t length) {
    static const char kDigits[] = "0123456789abcdef";
    thread_local unsigned char copy[4096]; // shown is at most this (trace.cpp)
    if (shown > sizeof copy) shown = sizeof copy;
    if (!os::CopyOwnMemory(address, copy, shown)) {
        out += "{unreadable}";
        return;
    }
    const unsigned char *p = copy;
    out.push_back('{');
    AppendDec(out, shown);
    if (shown < length) {
        out.push_back('/');
        AppendDec(out, length);
    }
    out.push_back(':');
    for (size_t i = 0; i < shown; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    out.push_back('}');
}

void AppendArg(std::string &out, const ArgLayout &layout, const Call &call, int index, size_t dumpBytes) {
    const uintptr_t v = call.args[index];
    const uint64_t v64 = v;
    const bool ok = call.status == DD_OK;
    out += layout.name;
    out.push_back('=');
    switch (layout.kind) {
    case Arg::Number:
    case Arg::Handle:
        AppendDec(out, v64);
        return;
    case Arg::Raw:
        AppendHex(out, v64);
        return;
    case Arg::Drive:
        if (v64 >> 16) {
            AppendHex(out, v64);
            out += "(drive ";
            AppendDec(out, v64 & 0xFFFF);
            out.push_back(')');
        } else {
            AppendDec(out, v64);
        }
        return;
    case Arg::LibCell:
    case Arg::LibMask:
        AppendHex(out, v64);
        if (ok && v) AppendCell(out, v, layout.kind == Arg::LibMask);
        return;
    case Arg::Cell:
    case Arg::OptCell:
        AppendHex(out, v64);
        if (ok && v && dumpBytes > 0) AppendCell(out, v, false);
        return;
    case Arg::Buffer: {
        AppendHex(out, v64);
        if (!ok || !v || dumpBytes == 0) return;
        const uint64_t length = layout.lengthArg >= 0 ? call.args[layout.lengthArg] : layout.fixedSize;
        const size_t shown = length < dumpBytes ? static_cast<size_t>(length) : dumpBytes;
        AppendBytes(out, v, shown, length);
        return;
    }
    }
}

} // namespace

std::string StatusLabel(DDStatus status) {
    if (vantrell_status_known(status)) return vantrell_status_name(status);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(status));
    return buf;
}

void FormatCall(std::string &out, const Call &call, uint32_t pid, uint32_t tid, size_t dumpBytes) {
    const FnLayout &layout = Layout(call.fn);
    AppendDec(out, call.startNs / 1000);
    out.push_back(' ');
    AppendDec(out, pid);
    out.push_back(' ');
    AppendDec(out, tid);
    out.push_back(' ');
    out += layout.name;
    out.push_back('(');
    for (int i = 0; i < call.argc && i < layout.argc; ++i) {
        if (i) out += ", ";
        AppendArg(out, layout.args[i], call, i, dumpBytes);
    }
    const uint64_t ns = call.endNs - call.startNs;
    // The library's codes by name and number, "DD_OK (0x0000)"; a plug-in's
    // own by number alone, "0x200C".
    out += ") = ";
    if (vantrell_status_known(call.status)) {
        out += vantrell_status_name(call.status);
        out += " (";
        AppendStatusNumber(out, call.status);
        out.push_back(')');
    } else {
        AppendStatusNumber(out, call.status);
    }
    out.push_back(' ');
    AppendDec(out, ns / 1000);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + (ns % 1000) / 100));
    out += "us\n";
}

} // namespace spy
