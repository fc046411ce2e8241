// The benchmark plug-in: every entry point returns at once, so that what the
// benchmarks time is the library's own path. It serves all 26 drives; its
// handle is the caller's drive parameter (DDInit leaves the cell alone).
#include "vantrell_plugin.h"

#define BENCH_ENTRY extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL
using A = uintptr_t;

BENCH_ENTRY DDSysInit(void) { return 0; }
BENCH_ENTRY DDSysFini(void) { return 0; }
BENCH_ENTRY DDInit(uint32_t *, uint32_t) { return 0; }
BENCH_ENTRY DDFini(uint32_t) { return 0; }
BENCH_ENTRY DDIdentify(A, A, A, A, A, A, A, A, A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDSecureIdentify(A, uint32_t) { return 0; }
BENCH_ENTRY DDSecureRead(A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDSecureWrite(A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDReadPT(A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDWritePT(A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDReadMKB(A, A, A, A, uint32_t) { return 0; }
BENCH_ENTRY DDGetMID(A, A, uint32_t) { return 0; }
BENCH_ENTRY DDSetChallenge(A, uint32_t) { return 0; }
BENCH_ENTRY DDGetChallenge(A, uint32_t) { return 0; }
BENCH_ENTRY DDSetResponse(A, uint32_t) { return 0; }
BENCH_ENTRY DDGetResponse(A, uint32_t) { return 0; }
BENCH_ENTRY DDChangeSA(A, uint32_t) { return 0; }
BENCH_ENTRY DDChkSDCard(uint32_t, A) { return 0; }
BENCH_ENTRY DDLockDrive(uint32_t) { return 0; }
BENCH_ENTRY DDUnlockDrive(uint32_t) { return 0; }
BENCH_ENTRY DDErase(A, A, uint32_t) { return 0; }
BENCH_ENTRY DDSecureErase(A, uint32_t) { return 0; }
BENCH_ENTRY DDIOControl(A, A, A, A, A, A, A, uint32_t) { return 0; }

// Drives 1 to 26 for indexes 0 to 25; the list is full, so there is no end
// marker to give.
BENCH_ENTRY DDSysDrive(uint32_t index, uint32_t *cell) {
    *cell = index < 26 ? index + 1 : 0;
    return 0;
}
