/* vantrell_types.h: types, status codes and calling convention shared by
 * applications (vantrell.h) and plug-ins (vantrell_plugin.h). Plain C.
 */
#ifndef VANTRELL_TYPES_H
#define VANTRELL_TYPES_H

#include <stdint.h>

#if defined(_WIN32)
#  define DD_CALL __cdecl
#else
#  define DD_CALL
#endif

typedef uint32_t DDStatus;

#define DD_OK                  0x0000u
#define DD_ERR_NO_DRIVER       0x1001u /* DDInit: no plug-in serves the drive */
#define DD_ERR_BAD_DRIVE       0x1002u /* drive number 0 or above 26 */
#define DD_ERR_NULL_PARAM      0x1003u /* a required pointer is null */
#define DD_ERR_ALREADY_LOCKED  0x1006u /* DDLockDrive: drive already locked */
#define DD_ERR_NOT_LOCKED      0x1007u /* DDUnlockDrive: handle holds no lock */
#define DD_ERR_LOCKED_BY_OTHER 0x1008u /* card operation on a drive locked by another */
#define DD_ERR_BUSY            0x1009u /* a live process kept the lock table for 10 s; nothing changed */
#define DD_ERR_NOT_SUPPORTED   0x100Au /* plug-in lacks the optional entry point */
#define DD_ERR_ALREADY_INIT    0x1081u /* DDSysInit twice in one process */
#define DD_ERR_NOT_INIT        0x1082u /* library not started */
#define DD_ERR_HANDLES_OPEN    0x1101u /* DDSysFini with handles still open */
#define DD_ERR_BAD_HANDLE      0x1102u /* handle out of range, closed, or driverless */
#define DD_ERR_NO_FREE_HANDLE  0x1103u /* DDInit: all 99 handles in use */
#define DD_ERR_DRIVE_NOT_FOUND 0x1181u /* DDChkSDCard: no plug-in serves the drive */
#define DD_ERR_DRIVER_LOCK     0x1200u /* plug-in refused a lock or unlock */
#define DD_ERR_CARD_CHECK      0x1300u /* plug-in's card check failed */
#define DD_ERR_SYSTEM          0x1380u /* plug-in scan cannot run or other bitness started; plug-in DDFini failed */

/* Drives are numbered 1 to 26, carried in the low 16 bits of a drive
 * parameter; the whole parameter reaches the plug-in. */
#define DD_MAX_DRIVE   26
/* Handles are numbered 1 to 99 and are valid only in the opening process. */
#define DD_MAX_HANDLES 99

#endif /* VANTRELL_TYPES_H */
