/* vantrell.h: the library's interface for applications.
 *
 * Plain C, usable from C and C++. Every function returns a DDStatus:
 * DD_OK (0) on success, one of the DD_ERR_ codes of vantrell_types.h, or a
 * result of the drive's plug-in passed through unchanged (the two share one
 * number space).
 */
#ifndef VANTRELL_H
#define VANTRELL_H

#include "vantrell_types.h"

#if defined(_WIN32)
#  if defined(VANTRELL_BUILDING)
#    define DD_API __declspec(dllexport)
#  else
#    define DD_API __declspec(dllimport)
#  endif
#else
#  if defined(VANTRELL_BUILDING)
#    define DD_API __attribute__((visibility("default")))
#  else
#    define DD_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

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
