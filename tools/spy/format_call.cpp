// Formats a call's line. Pointers the application passed are read only
// after the call returned DD_OK, and only through a copy that cannot fault:
// a plug-in may ignore an argument SDSim's layout calls a buffer, and a junk
// pointer there must not crash a program the library would not have
// crashed (it reads "unreadable"). Cells and buffers whose meaning is the
// plug-in's are read only when the user asked for bytes
// (VANTRELL_TRACE_BYTES), as only SDSim's layout is known.
#include "format_call.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "spy_os.h"
#include "vantrell_status.h"

namespace spy {
namespace {

void Appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string &out, const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void AppendCell(std::string &out, uintptr_t address, bool hex) {
    uint32_t v;
    if (!os::CopyOwnMemory(address, &v, sizeof v))
        out += "->(unreadable)";
    else
        Appendf(out, hex ? "->0x%08x" : "->%u", v);
}

void AppendHex(std::string &out, uintptr_t address, size_t shown, uint64_t length) {
    static const char kDigits[] = "0123456789abcdef";
    thread_local unsigned char copy[4096]; // shown is at most this (trace.cpp)
    if (shown > sizeof copy) shown = sizeof copy;
    if (!os::CopyOwnMemory(address, copy, shown)) {
        out += "{unreadable}";
        return;
    }
    const unsigned char *p = copy;
    if (shown < length)
        Appendf(out, "{%" PRIu64 "/%" PRIu64 ":", static_cast<uint64_t>(shown), length);
    else
        Appendf(out, "{%" PRIu64 ":", static_cast<uint64_t>(shown));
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
        Appendf(out, "%" PRIu64, v64);
        return;
    case Arg::Raw:
        Appendf(out, "0x%" PRIx64, v64);
        return;
    case Arg::Drive:
        if (v64 >> 16)
            Appendf(out, "0x%" PRIx64 "(drive %u)", v64, static_cast<unsigned>(v64 & 0xFFFF));
        else
            Appendf(out, "%" PRIu64, v64);
        return;
    case Arg::LibCell:
    case Arg::LibMask:
        Appendf(out, "0x%" PRIx64, v64);
        if (ok && v) AppendCell(out, v, layout.kind == Arg::LibMask);
        return;
    case Arg::Cell:
    case Arg::OptCell:
        Appendf(out, "0x%" PRIx64, v64);
        if (ok && v && dumpBytes > 0) AppendCell(out, v, false);
        return;
    case Arg::Buffer: {
        Appendf(out, "0x%" PRIx64, v64);
        if (!ok || !v || dumpBytes == 0) return;
        const uint64_t length = layout.lengthArg >= 0 ? call.args[layout.lengthArg] : layout.fixedSize;
        const size_t shown = length < dumpBytes ? static_cast<size_t>(length) : dumpBytes;
        AppendHex(out, v, shown, length);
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
    Appendf(out, "%" PRIu64 " %u %u %s(", call.startNs / 1000, pid, tid, layout.name);
    for (int i = 0; i < call.argc && i < layout.argc; ++i) {
        if (i) out += ", ";
        AppendArg(out, layout.args[i], call, i, dumpBytes);
    }
    const uint64_t ns = call.endNs - call.startNs;
    // The library's codes by name and number, "DD_OK (0x0000)"; a plug-in's
    // own by number alone, "0x200C".
    if (vantrell_status_known(call.status))
        Appendf(out, ") = %s (0x%04X)", vantrell_status_name(call.status), static_cast<unsigned>(call.status));
    else
        Appendf(out, ") = 0x%04X", static_cast<unsigned>(call.status));
    Appendf(out, " %" PRIu64 ".%01" PRIu64 "us\n", ns / 1000, (ns % 1000) / 100);
}

} // namespace spy
