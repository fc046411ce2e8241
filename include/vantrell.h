/* vantrell.h: the library's interface for applications.
 *
 * Plain C, usable from C and C++. Every function returns a DDStatus:
 * DD_OK (0) on success, one of the DD_ERR_ codes below, or a result of the
 * drive's plug-in passed through unchanged (the two share one number space).
 */
#ifndef VANTRELL_H
#define VANTRELL_H

#include <stdint.h>

#if defined(_WIN32)
#  define DD_CALL __cdecl
#  if defined(VANTRELL_BUILDING)
#    define DD_API __declspec(dllexport)
#  else
#    define DD_API __declspec(dllimport)
#  endif
#else
#  define DD_CALL
#  if defined(VANTRELL_BUILDING)
#    define DD_API __attribute__((visibility("default")))
#  else
#    define DD_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DDStatus;

#define DD_OK                  0x0000u
#define DD_ERR_NO_DRIVER       0x1001u /* DDInit: no plug-in serves the drive */
#define DD_ERR_BAD_DRIVE       0x1002u /* drive number 0 or above 26 */
#define DD_ERR_NULL_PARAM      0x1003u /* a required pointer is null */
#define DD_ERR_ALREADY_LOCKED  0x1006u /* DDLockDrive: drive already locked */
#define DD_ERR_NOT_LOCKED      0x1007u /* DDUnlockDrive: handle holds no lock */
#define DD_ERR_LOCKED_BY_OTHER 0x1008u /* card operation on a drive locked by another */
#define DD_ERR_NOT_SUPPORTED   0x100Au /* plug-in lacks the optional entry point */
#define DD_ERR_ALREADY_INIT    0x1081u /* DDSysInit twice in one process */
#define DD_ERR_NOT_INIT        0x1082u /* library not started */
#define DD_ERR_HANDLES_OPEN    0x1101u /* DDSysFini with handles still open */
#define DD_ERR_BAD_HANDLE      0x1102u /* handle out of range, closed, or driverless */
#define DD_ERR_NO_FREE_HANDLE  0x1103u /* DDInit: all 99 handles in use */
#define DD_ERR_DRIVE_NOT_FOUND 0x1181u /* DDChkSDCard: no plug-in serves the drive */
#define DD_ERR_DRIVER_LOCK     0x1200u /* plug-in refused a lock or unlock */
#define DD_ERR_CARD_CHECK      0x1300u /* plug-in's card check failed */
#define DD_ERR_SYSTEM          0x1380u /* plug-in scan cannot run; plug-in DDFini failed */

/* Drives are numbered 1 to 26, carried in the low 16 bits of a drive
 * parameter; the whole parameter reaches the plug-in. */
#define DD_MAX_DRIVE   26
/* Handles are numbered 1 to 99 and are valid only in the opening process. */
#define DD_MAX_HANDLES 99

/* Start and stop the library in the calling process. */
DD_API DDStatus DD_CALL DDSysInit(void);
DD_API DDStatus DD_CALL DDSysFini(void);

/* Survey the plug-ins; *mask gets bit d set for every served drive d. */
DD_API DDStatus DD_CALL DDEnumSDDrive(uint32_t *mask);

/* Handles. */
DD_API DDStatus DD_CALL DDInit(uint32_t *handleCell, uint32_t drive);
DD_API DDStatus DD_CALL DDFini(uint32_t handle);
DD_API DDStatus DD_CALL DDChkSDCard(uint32_t drive, uintptr_t arg);

/* Card operations: the arguments before the handle reach the plug-in
 * unchanged; what they mean is the plug-in's business. */
DD_API DDStatus DD_CALL DDIdentify(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                   uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                   uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                   uintptr_t a10, uintptr_t a11,
                                   uint32_t handle);
DD_API DDStatus DD_CALL DDSecureIdentify(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDSecureRead(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                     uint32_t handle);
DD_API DDStatus DD_CALL DDSecureWrite(uintptr_t a1, uintptr_t a2,
                                      uintptr_t a3, uint32_t handle);
DD_API DDStatus DD_CALL DDReadPT(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                 uint32_t handle);
DD_API DDStatus DD_CALL DDWritePT(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                  uint32_t handle);
DD_API DDStatus DD_CALL DDReadMKB(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                  uintptr_t a4, uint32_t handle);
DD_API DDStatus DD_CALL DDGetMID(uintptr_t a1, uintptr_t a2, uint32_t handle);
DD_API DDStatus DD_CALL DDSetChallenge(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDGetChallenge(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDSetResponse(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDGetResponse(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDChangeSA(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDErase(uintptr_t a1, uintptr_t a2, uint32_t handle);
DD_API DDStatus DD_CALL DDSecureErase(uintptr_t a1, uint32_t handle);
DD_API DDStatus DD_CALL DDIOControl(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                    uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                    uintptr_t a7, uint32_t handle);

/* Exclusive drive lock, held against every other handle of every process. */
DD_API DDStatus DD_CALL DDLockDrive(uint32_t handle);
DD_API DDStatus DD_CALL DDUnlockDrive(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* VANTRELL_H */
