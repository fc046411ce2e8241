/* vantrell_status.h: names for the library's status codes, for messages.
 *
 * Header only: nothing here is exported by the library. Plain C.
 *
 *   printf("%s\n", vantrell_status_name(DDInit(&h, 3)));   -> "DD_ERR_NO_DRIVER"
 *
 * Codes that are not the library's own (a plug-in's results pass through
 * unchanged) have no name here: vantrell_status_name returns NULL for them.
 */
#ifndef VANTRELL_STATUS_H
#define VANTRELL_STATUS_H

#include <stddef.h>

#include "vantrell_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a library status code ("DD_OK", "DD_ERR_NOT_INIT", ...), or
 * NULL when the code is not one of the library's own. */
static inline const char *vantrell_status_name(DDStatus status) {
    switch (status) {
    case DD_OK: return "DD_OK";
    case DD_ERR_NO_DRIVER: return "DD_ERR_NO_DRIVER";
    case DD_ERR_BAD_DRIVE: return "DD_ERR_BAD_DRIVE";
    case DD_ERR_NULL_PARAM: return "DD_ERR_NULL_PARAM";
    case DD_ERR_ALREADY_LOCKED: return "DD_ERR_ALREADY_LOCKED";
    case DD_ERR_NOT_LOCKED: return "DD_ERR_NOT_LOCKED";
    case DD_ERR_LOCKED_BY_OTHER: return "DD_ERR_LOCKED_BY_OTHER";
    case DD_ERR_NOT_SUPPORTED: return "DD_ERR_NOT_SUPPORTED";
    case DD_ERR_ALREADY_INIT: return "DD_ERR_ALREADY_INIT";
    case DD_ERR_NOT_INIT: return "DD_ERR_NOT_INIT";
    case DD_ERR_HANDLES_OPEN: return "DD_ERR_HANDLES_OPEN";
    case DD_ERR_BAD_HANDLE: return "DD_ERR_BAD_HANDLE";
    case DD_ERR_NO_FREE_HANDLE: return "DD_ERR_NO_FREE_HANDLE";
    case DD_ERR_DRIVE_NOT_FOUND: return "DD_ERR_DRIVE_NOT_FOUND";
    case DD_ERR_DRIVER_LOCK: return "DD_ERR_DRIVER_LOCK";
    case DD_ERR_CARD_CHECK: return "DD_ERR_CARD_CHECK";
    case DD_ERR_SYSTEM: return "DD_ERR_SYSTEM";
    default: return NULL;
    }
}

/* A short description of a library status code, or NULL as above. */
static inline const char *vantrell_status_text(DDStatus status) {
    switch (status) {
    case DD_OK: return "success";
    case DD_ERR_NO_DRIVER: return "no plug-in serves the drive";
    case DD_ERR_BAD_DRIVE: return "drive number is 0 or above 26";
    case DD_ERR_NULL_PARAM: return "a required pointer is null";
    case DD_ERR_ALREADY_LOCKED: return "the drive is already locked";
    case DD_ERR_NOT_LOCKED: return "this handle does not hold the drive's lock";
    case DD_ERR_LOCKED_BY_OTHER: return "another handle or process holds the drive's lock";
    case DD_ERR_NOT_SUPPORTED: return "the plug-in lacks this optional entry point";
    case DD_ERR_ALREADY_INIT: return "the library is already started in this process";
    case DD_ERR_NOT_INIT: return "the library is not started";
    case DD_ERR_HANDLES_OPEN: return "handles of this process are still open";
    case DD_ERR_BAD_HANDLE: return "the handle is not open, or its drive lost its plug-in";
    case DD_ERR_NO_FREE_HANDLE: return "all 99 handles are in use";
    case DD_ERR_DRIVE_NOT_FOUND: return "no plug-in serves the drive";
    case DD_ERR_DRIVER_LOCK: return "the plug-in refused the lock or unlock";
    case DD_ERR_CARD_CHECK: return "the plug-in's card check failed";
    case DD_ERR_SYSTEM: return "plug-in scan cannot run, or the plug-in failed to close";
    default: return NULL;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* VANTRELL_STATUS_H */
