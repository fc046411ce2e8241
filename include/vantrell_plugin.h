/* vantrell_plugin.h: the contract between the library and a drive plug-in.
 *
 * A plug-in is a shared library named SD*.dll (Windows) or SD*.so (Linux) in
 * an SDA folder. It exports some of the entry points below under these plain
 * names with C linkage and the DD_CALL convention. Every entry returns 0 on
 * success; other results reach the application unchanged unless the library
 * maps them (DDInit passes through, DDChkSDCard folds into
 * DD_ERR_CARD_CHECK, DDFini into DD_ERR_SYSTEM, DDLockDrive and
 * DDUnlockDrive into DD_ERR_DRIVER_LOCK).
 *
 * Mandatory: DDSysInit, DDInit, DDFini, DDIdentify ... DDGetResponse,
 * DDSysDrive, DDChkSDCard. A plug-in that lacks one serves no drive.
 * Optional: DDSysFini (not called), DDLockDrive and DDUnlockDrive (treated as
 * success), DDChangeSA, DDErase, DDSecureErase, DDIOControl (the application
 * gets DD_ERR_NOT_SUPPORTED).
 *
 * h is the plug-in's own handle, the value its DDInit left in the cell.
 */
#ifndef VANTRELL_PLUGIN_H
#define VANTRELL_PLUGIN_H

#include "vantrell_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define DD_PLUGIN_EXPORT __declspec(dllexport)
#else
#  define DD_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Called once after loading and once before unloading; results ignored. */
typedef DDStatus (DD_CALL *DDPlugSysInitFn)(void);
typedef DDStatus (DD_CALL *DDPlugSysFiniFn)(void);
/* On entry *cell holds the caller's drive parameter; on success the plug-in
 * leaves its own handle there (an untouched cell makes the parameter the
 * handle). */
typedef DDStatus (DD_CALL *DDPlugInitFn)(uint32_t *cell, uint32_t drive);
typedef DDStatus (DD_CALL *DDPlugFiniFn)(uint32_t h);
typedef DDStatus (DD_CALL *DDPlugIdentifyFn)(uintptr_t a1, uintptr_t a2,
                                             uintptr_t a3, uintptr_t a4,
                                             uintptr_t a5, uintptr_t a6,
                                             uintptr_t a7, uintptr_t a8,
                                             uintptr_t a9, uintptr_t a10,
                                             uintptr_t a11, uint32_t h);
typedef DDStatus (DD_CALL *DDPlugArgs1Fn)(uintptr_t a1, uint32_t h);
typedef DDStatus (DD_CALL *DDPlugArgs2Fn)(uintptr_t a1, uintptr_t a2,
                                          uint32_t h);
typedef DDStatus (DD_CALL *DDPlugArgs3Fn)(uintptr_t a1, uintptr_t a2,
                                          uintptr_t a3, uint32_t h);
typedef DDStatus (DD_CALL *DDPlugArgs4Fn)(uintptr_t a1, uintptr_t a2,
                                          uintptr_t a3, uintptr_t a4,
                                          uint32_t h);
typedef DDStatus (DD_CALL *DDPlugArgs7Fn)(uintptr_t a1, uintptr_t a2,
                                          uintptr_t a3, uintptr_t a4,
                                          uintptr_t a5, uintptr_t a6,
                                          uintptr_t a7, uint32_t h);
/* Index 0 to 25: on 0 the low 16 bits of *cell name the index-th served
 * drive (1 to 26), or 0 to end the list; non-zero skips the index. May run
 * on several threads at once. */
typedef DDStatus (DD_CALL *DDPlugSysDriveFn)(uint32_t index, uint32_t *cell);
/* Receives the application's whole drive parameter and second argument. */
typedef DDStatus (DD_CALL *DDPlugChkSDCardFn)(uint32_t drive, uintptr_t arg);
typedef DDStatus (DD_CALL *DDPlugLockFn)(uint32_t h);

/* The entry point of each name has the type of the same row:
 *   DDSysInit DDPlugSysInitFn      DDSysFini DDPlugSysFiniFn
 *   DDInit DDPlugInitFn            DDFini DDPlugFiniFn
 *   DDIdentify DDPlugIdentifyFn    DDSecureIdentify DDPlugArgs1Fn
 *   DDSecureRead DDPlugArgs3Fn     DDSecureWrite DDPlugArgs3Fn
 *   DDReadPT DDPlugArgs3Fn         DDWritePT DDPlugArgs3Fn
 *   DDReadMKB DDPlugArgs4Fn        DDGetMID DDPlugArgs2Fn
 *   DDSetChallenge DDPlugArgs1Fn   DDGetChallenge DDPlugArgs1Fn
 *   DDSetResponse DDPlugArgs1Fn    DDGetResponse DDPlugArgs1Fn
 *   DDChangeSA DDPlugArgs1Fn       DDSysDrive DDPlugSysDriveFn
 *   DDChkSDCard DDPlugChkSDCardFn  DDLockDrive DDPlugLockFn
 *   DDUnlockDrive DDPlugLockFn     DDErase DDPlugArgs2Fn
 *   DDSecureErase DDPlugArgs1Fn    DDIOControl DDPlugArgs7Fn
 */

#ifdef __cplusplus
}
#endif

#endif /* VANTRELL_PLUGIN_H */
