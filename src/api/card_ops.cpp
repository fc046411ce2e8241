// The sixteen forwarded card operations.
#include "api/card_op.h"

using namespace vt;
using P = PluginEntries;
using A = uintptr_t;

#define VT_EXPORT extern "C" DD_API DDStatus DD_CALL

VT_EXPORT DDIdentify(A a1, A a2, A a3, A a4, A a5, A a6, A a7, A a8, A a9, A a10, A a11, uint32_t h) {
    return CardOp<&P::DDIdentify, NullTest::All>(h, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
}
VT_EXPORT DDSecureIdentify(A a1, uint32_t h) { return CardOp<&P::DDSecureIdentify, NullTest::First>(h, a1); }
VT_EXPORT DDSecureRead(A a1, A a2, A a3, uint32_t h) { return CardOp<&P::DDSecureRead, NullTest::First>(h, a1, a2, a3); }
VT_EXPORT DDSecureWrite(A a1, A a2, A a3, uint32_t h) { return CardOp<&P::DDSecureWrite, NullTest::First>(h, a1, a2, a3); }
VT_EXPORT DDReadPT(A a1, A a2, A a3, uint32_t h) { return CardOp<&P::DDReadPT, NullTest::First>(h, a1, a2, a3); }
VT_EXPORT DDWritePT(A a1, A a2, A a3, uint32_t h) { return CardOp<&P::DDWritePT, NullTest::First>(h, a1, a2, a3); }
VT_EXPORT DDReadMKB(A a1, A a2, A a3, A a4, uint32_t h) { return CardOp<&P::DDReadMKB, NullTest::First>(h, a1, a2, a3, a4); }
VT_EXPORT DDGetMID(A a1, A a2, uint32_t h) { return CardOp<&P::DDGetMID, NullTest::First>(h, a1, a2); }
VT_EXPORT DDSetChallenge(A a1, uint32_t h) { return CardOp<&P::DDSetChallenge, NullTest::First>(h, a1); }
VT_EXPORT DDGetChallenge(A a1, uint32_t h) { return CardOp<&P::DDGetChallenge, NullTest::First>(h, a1); }
VT_EXPORT DDSetResponse(A a1, uint32_t h) { return CardOp<&P::DDSetResponse, NullTest::First>(h, a1); }
VT_EXPORT DDGetResponse(A a1, uint32_t h) { return CardOp<&P::DDGetResponse, NullTest::First>(h, a1); }
VT_EXPORT DDChangeSA(A a1, uint32_t h) { return CardOp<&P::DDChangeSA, NullTest::None>(h, a1); }
VT_EXPORT DDErase(A a1, A a2, uint32_t h) { return CardOp<&P::DDErase, NullTest::None>(h, a1, a2); }
VT_EXPORT DDSecureErase(A a1, uint32_t h) { return CardOp<&P::DDSecureErase, NullTest::None>(h, a1); }
VT_EXPORT DDIOControl(A a1, A a2, A a3, A a4, A a5, A a6, A a7, uint32_t h) {
    return CardOp<&P::DDIOControl, NullTest::None>(h, a1, a2, a3, a4, a5, a6, a7);
}
