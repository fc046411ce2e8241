// The 24 exported functions: each forwards to the real library's function
// of the same name with the same arguments, returns its status unchanged,
// and records the call. No lock is held while the real function runs.
#include <string>
#include <type_traits>

#include "functions.h"
#include "spy_os.h"
#include "trace.h"
#include "vantrell.h"

namespace spy {
namespace {

// The real functions, resolved once on the first call.
struct RealTable {
    void *fn[kFnCount] = {};
    RealTable() {
        if (!os::OpenReal()) return;
        for (int i = 0; i < kFnCount; ++i) fn[i] = os::RealSymbol(Layout(static_cast<Fn>(i)).name);
    }
};

void *Real(Fn f) {
    static const RealTable table;
    return table.fn[static_cast<int>(f)];
}

// Without the real library the spy answers as a library that could not set
// itself up: DDSysInit fails, everything else finds the library not started.
DDStatus Unavailable(Fn f) { return f == Fn::DDSysInit ? DD_ERR_SYSTEM : DD_ERR_NOT_INIT; }

template <typename T> uintptr_t Word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else
        return static_cast<uintptr_t>(v);
}

template <Fn F, typename... A> DDStatus Forward(A... a) {
    using RealFn = DDStatus(DD_CALL *)(A...);
    const auto real = reinterpret_cast<RealFn>(Real(F));
    const uint64_t start = NowNs();
    const DDStatus status = real ? real(a...) : Unavailable(F);
    const uint64_t end = NowNs();
    const uintptr_t args[sizeof...(A) + 1] = {Word(a)...};
    Record(Call{F, static_cast<int>(sizeof...(A)), args, status, start, end});
    return status;
}

} // namespace
} // namespace spy

using A = uintptr_t;
using spy::Fn;
using spy::Forward;

extern "C" {

DD_API DDStatus DD_CALL DDSysInit(void) { return Forward<Fn::DDSysInit>(); }
DD_API DDStatus DD_CALL DDSysFini(void) { return Forward<Fn::DDSysFini>(); }
DD_API DDStatus DD_CALL DDEnumSDDrive(uint32_t *mask) { return Forward<Fn::DDEnumSDDrive>(mask); }
DD_API DDStatus DD_CALL DDInit(uint32_t *cell, uint32_t drive) { return Forward<Fn::DDInit>(cell, drive); }
DD_API DDStatus DD_CALL DDFini(uint32_t h) { return Forward<Fn::DDFini>(h); }
DD_API DDStatus DD_CALL DDChkSDCard(uint32_t drive, A arg) { return Forward<Fn::DDChkSDCard>(drive, arg); }
DD_API DDStatus DD_CALL DDIdentify(A a1, A a2, A a3, A a4, A a5, A a6, A a7, A a8, A a9, A a10,
                                   A a11, uint32_t h) {
    return Forward<Fn::DDIdentify>(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, h);
}
DD_API DDStatus DD_CALL DDSecureIdentify(A a1, uint32_t h) { return Forward<Fn::DDSecureIdentify>(a1, h); }
DD_API DDStatus DD_CALL DDSecureRead(A a1, A a2, A a3, uint32_t h) { return Forward<Fn::DDSecureRead>(a1, a2, a3, h); }
DD_API DDStatus DD_CALL DDSecureWrite(A a1, A a2, A a3, uint32_t h) { return Forward<Fn::DDSecureWrite>(a1, a2, a3, h); }
DD_API DDStatus DD_CALL DDReadPT(A a1, A a2, A a3, uint32_t h) { return Forward<Fn::DDReadPT>(a1, a2, a3, h); }
DD_API DDStatus DD_CALL DDWritePT(A a1, A a2, A a3, uint32_t h) { return Forward<Fn::DDWritePT>(a1, a2, a3, h); }
DD_API DDStatus DD_CALL DDReadMKB(A a1, A a2, A a3, A a4, uint32_t h) { return Forward<Fn::DDReadMKB>(a1, a2, a3, a4, h); }
DD_API DDStatus DD_CALL DDGetMID(A a1, A a2, uint32_t h) { return Forward<Fn::DDGetMID>(a1, a2, h); }
DD_API DDStatus DD_CALL DDSetChallenge(A a1, uint32_t h) { return Forward<Fn::DDSetChallenge>(a1, h); }
DD_API DDStatus DD_CALL DDGetChallenge(A a1, uint32_t h) { return Forward<Fn::DDGetChallenge>(a1, h); }
DD_API DDStatus DD_CALL DDSetResponse(A a1, uint32_t h) { return Forward<Fn::DDSetResponse>(a1, h); }
DD_API DDStatus DD_CALL DDGetResponse(A a1, uint32_t h) { return Forward<Fn::DDGetResponse>(a1, h); }
DD_API DDStatus DD_CALL DDChangeSA(A a1, uint32_t h) { return Forward<Fn::DDChangeSA>(a1, h); }
DD_API DDStatus DD_CALL DDErase(A a1, A a2, uint32_t h) { return Forward<Fn::DDErase>(a1, a2, h); }
DD_API DDStatus DD_CALL DDSecureErase(A a1, uint32_t h) { return Forward<Fn::DDSecureErase>(a1, h); }
DD_API DDStatus DD_CALL DDIOControl(A a1, A a2, A a3, A a4, A a5, A a6, A a7, uint32_t h) {
    return Forward<Fn::DDIOControl>(a1, a2, a3, a4, a5, a6, a7, h);
}
DD_API DDStatus DD_CALL DDLockDrive(uint32_t h) { return Forward<Fn::DDLockDrive>(h); }
DD_API DDStatus DD_CALL DDUnlockDrive(uint32_t h) { return Forward<Fn::DDUnlockDrive>(h); }

} // extern "C"
