// ddtool raw: call any of the 24 functions with arguments from the command
// line, and show what came back.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ddtool.h"

namespace ddtool {
namespace {

using A = uintptr_t;

// How a function is called: its arguments, the handle last where it takes one.
enum class Shape { None, Mask, Init, Handle, ChkSDCard, Args1, Args2, Args3, Args4, Args7, Args11 };

struct Function {
    const char *name;
    Shape shape;
    void *fn;
};

// The macro spells each function once, so the printed name and the address cannot drift apart. The
// shape is not checked against the real signature: Invoke casts the address back by shape alone,
// so a wrong shape here compiles and then calls with the wrong argument list.
#define F(name, shape) {#name, Shape::shape, reinterpret_cast<void *>(&name)}
const Function kFunctions[] = {
    F(DDSysInit, None),       F(DDSysFini, None),        F(DDEnumSDDrive, Mask),
    F(DDInit, Init),          F(DDFini, Handle),         F(DDChkSDCard, ChkSDCard),
    F(DDIdentify, Args11),    F(DDSecureIdentify, Args1), F(DDSecureRead, Args3),
    F(DDSecureWrite, Args3),  F(DDReadPT, Args3),        F(DDWritePT, Args3),
    F(DDReadMKB, Args4),      F(DDGetMID, Args2),        F(DDSetChallenge, Args1),
    F(DDGetChallenge, Args1), F(DDSetResponse, Args1),   F(DDGetResponse, Args1),
    F(DDChangeSA, Args1),     F(DDErase, Args2),         F(DDSecureErase, Args1),
    F(DDIOControl, Args7),    F(DDLockDrive, Handle),    F(DDUnlockDrive, Handle),
};
#undef F

// How many words the user must give, the handle included: Args3 is three arguments and a handle,
// so 4. CmdRaw holds every call to this count, and Invoke indexes its values without checking
// because of that. A new Shape needs a case here and in Invoke.
size_t ArgCount(Shape s) {
    switch (s) {
    case Shape::None: return 0;
    case Shape::Mask: case Shape::Handle: return 1;
    case Shape::Init: case Shape::ChkSDCard: case Shape::Args1: return 2;
    case Shape::Args2: return 3;
    case Shape::Args3: return 4;
    case Shape::Args4: return 5;
    case Shape::Args7: return 8;
    case Shape::Args11: return 12;
    }
    return 0;
}

// One argument as given and the memory behind it, if it is a pointer.
struct Arg {
    std::string text;
    bool isHandle = false; // "h"
    A value = 0;
    // An Arg may be moved but not copied once this is filled. Moving a vector keeps its heap
    // block, so `value` stays right as the Arg travels into Call::args; a copy would still point
    // at the first one's bytes.
    std::vector<uint8_t> memory; // cell or buffer; `value` points into it
    // A cell is four bytes shown as one number; other memory is shown as a dump. `show` stays
    // false for numbers, "null" and "h", which have no memory of their own to print.
    bool isCell = false, show = false;
    std::string saveTo;
};

// Tries the word forms first and a plain number last. False means the word is malformed, and `a`
// may then be half filled. The "in=" form is handled in CmdRaw, because a file that cannot be read
// ends with another exit code.
bool ParseArg(const std::string &t, Arg &a) {
    a.text = t;
    auto take = [&](std::vector<uint8_t> bytes) {
        a.memory = std::move(bytes);
        if (a.memory.empty()) a.memory.push_back(0); // never a null pointer
        // The address is taken after the move and the padding, since push_back may reallocate.
        a.value = reinterpret_cast<A>(a.memory.data());
        a.show = true;
        return true;
    };
    auto after = [&](const char *prefix) { return t.substr(std::strlen(prefix)); };
    uint32_t n;
    // The assignment is also the result, true. The number itself is filled in just before the
    // call, because an earlier DDInit in the same command may change it.
    if (t == "h") return a.isHandle = true;
    if (t == "null") return a.value = 0, true;
    if (t == "cell" || t.rfind("cell=", 0) == 0) {
        uint32_t v = 0;
        if (t != "cell" && !ParseU32(after("cell="), v)) return false;
        a.isCell = true;
        std::vector<uint8_t> cell(4);
        // Host byte order, the same way CmdRaw reads the cell back after the call.
        std::memcpy(cell.data(), &v, 4);
        return take(cell);
    }
    // "buf=16" gives sixteen zero bytes. The && order matters: the size is held to 16777216 bytes
    // before anything is allocated. "buf=0" ends up as one byte through take.
    if (t.rfind("buf=", 0) == 0)
        return ParseU32(after("buf="), n) && n <= (1u << 24) && take(std::vector<uint8_t>(n));
    if (t.rfind("out=", 0) == 0) {
        const std::string sizeAndPath = after("out=");
        // The first colon ends the size, so the path may hold more of them: "512:C:\a.bin" is 512
        // bytes and "C:\a.bin".
        const size_t colon = sizeAndPath.find(':');
        if (colon == std::string::npos || !ParseU32(sizeAndPath.substr(0, colon), n) || n > (1u << 24))
            return false;
        a.saveTo = sizeAndPath.substr(colon + 1);
        return take(std::vector<uint8_t>(n));
    }
    if (t.rfind("hex=", 0) == 0) {
        const std::string h = after("hex=");
        if (h.size() % 2) return false;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < h.size(); i += 2) {
            uint32_t b;
            // Each pair goes through the number parser with its own 0x, so "0AFF" gives the bytes
            // 0A and FF, and a pair with a non-hex character is refused.
            if (!ParseU32("0x" + h.substr(i, 2), b)) return false;
            bytes.push_back(static_cast<uint8_t>(b));
        }
        return take(bytes);
    }
    if (t.rfind("str=", 0) == 0) {
        const std::string s = after("str=");
        std::vector<uint8_t> bytes(s.begin(), s.end());
        bytes.push_back(0);
        return take(bytes);
    }
    uint64_t v;
    // In a 32-bit process a number past 0xFFFFFFFF is refused here; the cast below would silently
    // cut it.
    if (!ParseU64(t, v) || v > UINTPTR_MAX) return false;
    a.value = static_cast<A>(v);
    return true;
}

// Casts the address back to the signature its shape stands for and calls it. `v` must hold exactly
// ArgCount(f.shape) values. Return type, DD_CALL and parameter widths all have to match the real
// function, since the compiler cannot check them through the void pointer.
DDStatus Invoke(const Function &f, const std::vector<A> &v) {
    using H = uint32_t;
    // The handle is the last value where a shape takes one. Init and ChkSDCard also have values
    // but no handle, so their cases leave `h` alone.
    const H h = static_cast<H>(v.empty() ? 0 : v.back());
    switch (f.shape) {
    case Shape::None: return reinterpret_cast<DDStatus (DD_CALL *)()>(f.fn)();
    case Shape::Mask: return reinterpret_cast<DDStatus (DD_CALL *)(uint32_t *)>(f.fn)(reinterpret_cast<uint32_t *>(v[0]));
    case Shape::Init:
        return reinterpret_cast<DDStatus (DD_CALL *)(uint32_t *, uint32_t)>(f.fn)(
            reinterpret_cast<uint32_t *>(v[0]), static_cast<uint32_t>(v[1]));
    case Shape::Handle: return reinterpret_cast<DDStatus (DD_CALL *)(H)>(f.fn)(h);
    // Apart from Args1 although both take two values: here the 32-bit number comes first and the
    // pointer-sized one last.
    case Shape::ChkSDCard:
        return reinterpret_cast<DDStatus (DD_CALL *)(uint32_t, A)>(f.fn)(static_cast<uint32_t>(v[0]), v[1]);
    case Shape::Args1: return reinterpret_cast<DDStatus (DD_CALL *)(A, H)>(f.fn)(v[0], h);
    case Shape::Args2: return reinterpret_cast<DDStatus (DD_CALL *)(A, A, H)>(f.fn)(v[0], v[1], h);
    case Shape::Args3: return reinterpret_cast<DDStatus (DD_CALL *)(A, A, A, H)>(f.fn)(v[0], v[1], v[2], h);
    case Shape::Args4:
        return reinterpret_cast<DDStatus (DD_CALL *)(A, A, A, A, H)>(f.fn)(v[0], v[1], v[2], v[3], h);
    case Shape::Args7:
        return reinterpret_cast<DDStatus (DD_CALL *)(A, A, A, A, A, A, A, H)>(f.fn)(
            v[0], v[1], v[2], v[3], v[4], v[5], v[6], h);
    case Shape::Args11:
        return reinterpret_cast<DDStatus (DD_CALL *)(A, A, A, A, A, A, A, A, A, A, A, H)>(f.fn)(
            v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], h);
    }
    return DD_OK;
}

void Dump(const std::vector<uint8_t> &m) {
    constexpr size_t kShown = 256;
    for (size_t row = 0; row < m.size() && row < kShown; row += 16) {
        std::printf("      %04zx ", row);
        std::string text;
        for (size_t i = row; i < row + 16; ++i) {
            // Past the end of the data the columns are filled with blanks, so the text of a short
            // last row still lines up.
            if (i < m.size()) {
                std::printf(" %02X", m[i]);
                text += m[i] >= 0x20 && m[i] < 0x7F ? static_cast<char>(m[i]) : '.';
            } else {
                std::printf("   ");
            }
        }
        std::printf("  %s\n", text.c_str());
    }
    if (m.size() > kShown) std::printf("      ... %zu bytes in all\n", m.size());
}

struct Call {
    const Function *fn = nullptr;
    std::vector<Arg> args;
};

} // namespace

// Works in two passes: all calls are parsed and counted first, then run in order. A mistake in the
// third call is therefore found before the first one has touched a drive.
int CmdRaw(const Args &raw) {
    // --drive D may come first; "," separates calls.
    Args args = raw;
    bool openDrive = false;
    uint32_t drive = 0;
    if (args.size() >= 2 && args[0] == "--drive") {
        if (!ParseDrive(args[1], drive)) return kExitUsage;
        openDrive = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    std::vector<Call> calls;
    for (size_t i = 0; i < args.size();) {
        Call c;
        for (const Function &f : kFunctions)
            if (args[i] == f.name) c.fn = &f;
        if (!c.fn) {
            std::fprintf(stderr, "ddtool: \"%s\" is not one of the 24 functions\n", args[i].c_str());
            return Usage("raw");
        }
        // The comma must be a word of its own; "cell,DDFini" would be read as one argument. A
        // comma at the very end is accepted.
        for (++i; i < args.size() && args[i] != ","; ++i) {
            Arg a;
            if (args[i].rfind("in=", 0) == 0) {
                // A local file: its problems are named, with the local-file exit code.
                std::vector<uint8_t> bytes;
                if (!ReadLocalFile(args[i].substr(3), true, bytes)) return kExitHost;
                if (bytes.empty()) bytes.push_back(0); // never a null pointer
                a.text = args[i];
                a.memory = std::move(bytes);
                a.value = reinterpret_cast<A>(a.memory.data());
                a.show = true;
                c.args.push_back(std::move(a));
                continue;
            }
            if (!ParseArg(args[i], a)) {
                std::fprintf(stderr, "ddtool: bad argument \"%s\"\n", args[i].c_str());
                return Usage("raw");
            }
            c.args.push_back(std::move(a));
        }
        if (i < args.size()) ++i; // the ","
        if (c.args.size() != ArgCount(c.fn->shape)) {
            std::fprintf(stderr, "ddtool: %s takes %zu arguments, not %zu\n", c.fn->name,
                         ArgCount(c.fn->shape), c.args.size());
            return kExitUsage;
        }
        calls.push_back(std::move(c));
    }
    if (calls.empty()) return Usage("raw");

    // Managed mode: ddtool starts and stops the library around the calls.
    const bool managed = std::strcmp(calls[0].fn->name, "DDSysInit") != 0;
    // Lives until the function returns, so its destructor closes the drive and stops the library
    // after the last call and its output.
    std::unique_ptr<Session> session;
    WarnOfOtherCopy(); // a Session warns too; the unmanaged calls need it as well
    if (managed) {
        session = openDrive ? std::make_unique<Session>(drive) : std::make_unique<Session>();
        if (!session->Ok()) return kExitFailed;
        std::printf("# DDSysInit%s: DD_OK\n", openDrive ? " and DDInit" : "");
    }
    uint32_t handle = session ? session->Handle() : 0;

    // A failed call does not stop the ones after it. The last failure noted decides the exit code.
    int exit = kExitOk;
    for (Call &c : calls) {
        std::vector<A> values;
        std::string shown;
        for (Arg &a : c.args) {
            if (a.isHandle) a.value = handle;
            values.push_back(a.value);
            shown += (shown.empty() ? "" : ", ") + a.text;
        }
        const DDStatus r = Invoke(*c.fn, values);
        std::printf("%s(%s) = %s\n", c.fn->name, shown.c_str(), StatusText(r).c_str());
        if (r != DD_OK) exit = kExitFailed;
        // Memory is shown and saved whatever the status was, so what a failing call wrote can be
        // seen too.
        for (size_t k = 0; k < c.args.size(); ++k) {
            const Arg &a = c.args[k];
            if (!a.show) continue;
            if (a.isCell) {
                uint32_t v;
                std::memcpy(&v, a.memory.data(), 4);
                std::printf("    arg %zu cell = 0x%08" PRIX32 " (%" PRIu32 ")\n", k + 1, v, v);
            } else {
                std::printf("    arg %zu buffer, %zu bytes:\n", k + 1, a.memory.size());
                Dump(a.memory);
            }
            if (!a.saveTo.empty()) {
                // The whole buffer is saved at the size asked for, however much of it the call
                // filled.
                OutputFile out(a.saveTo);
                if (!out.Open() || !out.Write(a.memory.data(), a.memory.size()) || !out.Commit())
                    exit = kExitHost;
            }
        }
        // A handle that DDInit gave out becomes "h" for the calls after it.
        if (c.fn->shape == Shape::Init && r == DD_OK && c.args[0].isCell)
            std::memcpy(&handle, c.args[0].memory.data(), 4);
        // Only a note: the Session keeps the number, and its destructor calls DDFini on it once
        // more.
        if (c.fn->shape == Shape::Handle && std::strcmp(c.fn->name, "DDFini") == 0 && r == DD_OK &&
            session && values[0] == session->Handle())
            std::fprintf(stderr, "ddtool: note: the --drive handle was closed by the calls\n");
    }
    return exit;
}

} // namespace ddtool
