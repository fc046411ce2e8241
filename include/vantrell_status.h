/* vantrell_status.h: names for the library's status codes, for messages.
 *
 * Header only: nothing here is exported by the library. Plain C, clean
 * under C89, C99 and later, and C++.
 *
 *   printf("%s\n", vantrell_status_name(DDInit(&h, 3)));   -> "DD_ERR_NO_DRIVER"
 *
 *   char text[VANTRELL_STATUS_TEXT_SIZE];
 *   puts(vantrell_status_format(status, text, sizeof text));
 *       -> "DD_ERR_NO_DRIVER (0x1001)" or "0x2006 (the plug-in's own code)"
 *
 * A plug-in's results pass through the library unchanged, so a status may be
 * a code the library does not know; the functions here never return NULL:
 * such a code gets the fixed texts VANTRELL_STATUS_PLUGIN_NAME and
 * VANTRELL_STATUS_PLUGIN_TEXT, and vantrell_status_known tells them apart.
 */
#ifndef VANTRELL_STATUS_H
#define VANTRELL_STATUS_H

#include <stddef.h>

#include "vantrell_types.h"

/* "static inline" is C99 and C++; C89 compilers know their own spelling. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define VANTRELL_STATUS_FN static inline
#elif defined(__GNUC__)
#  define VANTRELL_STATUS_FN static __inline__
#elif defined(_MSC_VER)
#  define VANTRELL_STATUS_FN static __inline
#else
#  define VANTRELL_STATUS_FN static
#endif

#define VANTRELL_STATUS_PLUGIN_NAME "(the plug-in's own code)"
#define VANTRELL_STATUS_PLUGIN_TEXT "a result of the drive's plug-in, passed on unchanged"
/* Room for every text vantrell_status_format writes, NUL included. */
#define VANTRELL_STATUS_TEXT_SIZE 48

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a library status code ("DD_OK", "DD_ERR_NOT_INIT", ...), or
 * VANTRELL_STATUS_PLUGIN_NAME for any other code. */
VANTRELL_STATUS_FN const char *vantrell_status_name(DDStatus status) {
    switch (status) {
    case DD_OK: return "DD_OK";
    case DD_ERR_NO_DRIVER: return "DD_ERR_NO_DRIVER";
    case DD_ERR_BAD_DRIVE: return "DD_ERR_BAD_DRIVE";
    case DD_ERR_NULL_PARAM: return "DD_ERR_NULL_PARAM";
    case DD_ERR_ALREADY_LOCKED: return "DD_ERR_ALREADY_LOCKED";
    case DD_ERR_NOT_LOCKED: return "DD_ERR_NOT_LOCKED";
    case DD_ERR_LOCKED_BY_OTHER: return "DD_ERR_LOCKED_BY_OTHER";
    case DD_ERR_BUSY: return "DD_ERR_BUSY";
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
    default: return VANTRELL_STATUS_PLUGIN_NAME;
    }
}

/* A short description of a library status code, or
 * VANTRELL_STATUS_PLUGIN_TEXT for any other code. */
VANTRELL_STATUS_FN const char *vantrell_status_text(DDStatus status) {
    switch (status) {
    case DD_OK: return "success";
    case DD_ERR_NO_DRIVER: return "no plug-in serves the drive";
    case DD_ERR_BAD_DRIVE: return "drive number is 0 or above 26";
    case DD_ERR_NULL_PARAM: return "a required pointer is null";
    case DD_ERR_ALREADY_LOCKED: return "the drive is already locked";
    case DD_ERR_NOT_LOCKED: return "this handle does not hold the drive's lock";
    case DD_ERR_LOCKED_BY_OTHER: return "another handle or process holds the drive's lock";
    case DD_ERR_BUSY: return "a live process kept the library's lock table for 10 s; nothing was changed, try again";
    case DD_ERR_NOT_SUPPORTED: return "the plug-in lacks this optional entry point";
    case DD_ERR_ALREADY_INIT: return "the library is already started in this process";
    case DD_ERR_NOT_INIT: return "the library is not started";
    case DD_ERR_HANDLES_OPEN: return "handles of this process are still open";
    case DD_ERR_BAD_HANDLE: return "the handle is not open, or its drive lost its plug-in";
    case DD_ERR_NO_FREE_HANDLE: return "all 99 handles are in use";
    case DD_ERR_DRIVE_NOT_FOUND: return "no plug-in serves the drive";
    case DD_ERR_DRIVER_LOCK: return "the plug-in refused the lock or unlock";
    case DD_ERR_CARD_CHECK: return "the plug-in's card check failed";
    case DD_ERR_SYSTEM: return "plug-in scan cannot run or the other bitness is started, or the plug-in failed to close";
    default: return VANTRELL_STATUS_PLUGIN_TEXT;
    }
}

/* 1 for a code of the library's own (DD_OK included), 0 for any other. */
VANTRELL_STATUS_FN int vantrell_status_known(DDStatus status) {
    return vantrell_status_name(status)[0] != '(';
}

/* Writes "DD_ERR_NOT_INIT (0x1082)", or "0x2006 (the plug-in's own code)"
 * for a code that is not the library's, into buf (size bytes, cut short and
 * always NUL-terminated when size is at least 1); returns buf. */
VANTRELL_STATUS_FN char *vantrell_status_format(DDStatus status, char *buf, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    char hex[11], text[VANTRELL_STATUS_TEXT_SIZE];
    const char *name = vantrell_status_name(status);
    const int known = vantrell_status_known(status);
    size_t n = 0, i;
    int shift, started = 0;
    /* 0x and at least four hex digits, as the codes are written. */
    hex[n++] = '0';
    hex[n++] = 'x';
    for (shift = 28; shift >= 0; shift -= 4) {
        const unsigned d = (unsigned)((status >> shift) & 0xFu);
        if (d != 0 || shift < 16) started = 1;
        if (started) hex[n++] = digits[d];
    }
    hex[n] = '\0';
    n = 0;
    if (known) {
        for (i = 0; name[i] != '\0'; ++i) text[n++] = name[i];
        text[n++] = ' ';
        text[n++] = '(';
        for (i = 0; hex[i] != '\0'; ++i) text[n++] = hex[i];
        text[n++] = ')';
    } else {
        for (i = 0; hex[i] != '\0'; ++i) text[n++] = hex[i];
        text[n++] = ' ';
        for (i = 0; name[i] != '\0'; ++i) text[n++] = name[i];
    }
    text[n] = '\0';
    if (buf == NULL || size == 0) return buf;
    for (i = 0; i + 1 < size && text[i] != '\0'; ++i) buf[i] = text[i];
    buf[i] = '\0';
    return buf;
}

#ifdef __cplusplus
}
#endif

#endif /* VANTRELL_STATUS_H */
