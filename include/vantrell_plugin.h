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

/* Prototypes of the entry points, for plug-in sources (not for
 * applications: they clash with vantrell.h). Define
 * VANTRELL_PLUGIN_ENTRIES before including this header; then an entry point
 * defined with another signature does not compile in C, and in C++ every
 * definition takes C linkage from its prototype. In C++, a definition with
 * other parameters would be a new overload with a C++ name: put
 * VANTRELL_PLUGIN_CHECK_ENTRIES() after the definitions, which fails to
 * compile when any entry name has more than one declaration. */
#ifdef VANTRELL_PLUGIN_ENTRIES
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysInit(void);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysFini(void);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDInit(uint32_t *cell, uint32_t drive);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDFini(uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDIdentify(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                             uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                             uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                             uintptr_t a10, uintptr_t a11, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSecureIdentify(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSecureRead(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                               uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSecureWrite(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                                uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDReadPT(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                           uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDWritePT(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                            uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDReadMKB(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                            uintptr_t a4, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDGetMID(uintptr_t a1, uintptr_t a2, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSetChallenge(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDGetChallenge(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSetResponse(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDGetResponse(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDChangeSA(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSysDrive(uint32_t index, uint32_t *cell);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDChkSDCard(uint32_t drive, uintptr_t arg);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDLockDrive(uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDUnlockDrive(uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDErase(uintptr_t a1, uintptr_t a2, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDSecureErase(uintptr_t a1, uint32_t h);
DD_PLUGIN_EXPORT DDStatus DD_CALL DDIOControl(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                              uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                              uintptr_t a7, uint32_t h);
#endif /* VANTRELL_PLUGIN_ENTRIES */

#ifdef __cplusplus
}
#endif

#if defined(VANTRELL_PLUGIN_ENTRIES) && defined(__cplusplus)
/* Taking the type of an overloaded name does not compile: each line fails
 * for an entry point that was also defined with other parameters. */
#  define VANTRELL_PLUGIN_CHECK_ENTRY_(name, type)                                  \
    static_assert(static_cast<decltype(&name)>(nullptr) == static_cast<type>(nullptr), \
                  #name " has the signature of " #type)
#  define VANTRELL_PLUGIN_CHECK_ENTRIES()                                   \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSysInit, DDPlugSysInitFn);               \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSysFini, DDPlugSysFiniFn);               \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDInit, DDPlugInitFn);                     \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDFini, DDPlugFiniFn);                     \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDIdentify, DDPlugIdentifyFn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSecureIdentify, DDPlugArgs1Fn);          \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSecureRead, DDPlugArgs3Fn);              \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSecureWrite, DDPlugArgs3Fn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDReadPT, DDPlugArgs3Fn);                  \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDWritePT, DDPlugArgs3Fn);                 \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDReadMKB, DDPlugArgs4Fn);                 \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDGetMID, DDPlugArgs2Fn);                  \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSetChallenge, DDPlugArgs1Fn);            \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDGetChallenge, DDPlugArgs1Fn);            \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSetResponse, DDPlugArgs1Fn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDGetResponse, DDPlugArgs1Fn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDChangeSA, DDPlugArgs1Fn);                \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSysDrive, DDPlugSysDriveFn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDChkSDCard, DDPlugChkSDCardFn);           \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDLockDrive, DDPlugLockFn);                \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDUnlockDrive, DDPlugLockFn);              \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDErase, DDPlugArgs2Fn);                   \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDSecureErase, DDPlugArgs1Fn);             \
    VANTRELL_PLUGIN_CHECK_ENTRY_(DDIOControl, DDPlugArgs7Fn)
#endif

#endif /* VANTRELL_PLUGIN_H */
