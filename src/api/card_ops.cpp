// The sixteen forwarded card operations.
#include "api/card_op_entry.h"

using A = uintptr_t;

// Each parameter list ends with the handle, because the i386 entry finds it at four times the slot
// count, and the argument list puts it first for the shared sequence. DDIdentify has 12 slots, so
// its handle lies at 48(%esp), and All tests the 11 slots at 4 to 44. First tests only a1; with
// None, a zero argument does not leave the entry's straight path.
VT_CARD_OP(DDIdentify, All, (A a1, A a2, A a3, A a4, A a5, A a6, A a7, A a8, A a9, A a10, A a11, uint32_t h),
           (h, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11))
VT_CARD_OP(DDSecureIdentify, First, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDSecureRead, First, (A a1, A a2, A a3, uint32_t h), (h, a1, a2, a3))
VT_CARD_OP(DDSecureWrite, First, (A a1, A a2, A a3, uint32_t h), (h, a1, a2, a3))
VT_CARD_OP(DDReadPT, First, (A a1, A a2, A a3, uint32_t h), (h, a1, a2, a3))
VT_CARD_OP(DDWritePT, First, (A a1, A a2, A a3, uint32_t h), (h, a1, a2, a3))
VT_CARD_OP(DDReadMKB, First, (A a1, A a2, A a3, A a4, uint32_t h), (h, a1, a2, a3, a4))
VT_CARD_OP(DDGetMID, First, (A a1, A a2, uint32_t h), (h, a1, a2))
VT_CARD_OP(DDSetChallenge, First, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDGetChallenge, First, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDSetResponse, First, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDGetResponse, First, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDChangeSA, None, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDErase, None, (A a1, A a2, uint32_t h), (h, a1, a2))
VT_CARD_OP(DDSecureErase, None, (A a1, uint32_t h), (h, a1))
VT_CARD_OP(DDIOControl, None, (A a1, A a2, A a3, A a4, A a5, A a6, A a7, uint32_t h), (h, a1, a2, a3, a4, a5, a6, a7))
