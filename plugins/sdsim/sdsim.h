/* sdsim.h: what the arguments of the card operations mean to SDSim, the
 * simulated card plug-in, and the status codes of its own.
 *
 * Plain C, for applications that drive SDSim cards through the library and
 * for SDSim itself. README.md beside this file describes every entry point.
 */
#ifndef SDSIM_H
#define SDSIM_H

/* Fixed sizes of the buffers behind the card operations' pointers. */
#define SDSIM_BLOCK_SIZE     512u  /* user and protected area blocks */
#define SDSIM_MID_SIZE       8u    /* DDGetMID: media ID */
#define SDSIM_CID_SIZE       16u   /* DDSecureIdentify: identification record */
#define SDSIM_EXCHANGE_SIZE  16u   /* challenges and responses */
#define SDSIM_MKB_SIZE       4096u /* the media key block */
#define SDSIM_IDENTIFY_CELLS 11u   /* DDIdentify: 32-bit cells */
#define SDSIM_MAX_HANDLES    64u   /* open SDSim handles per process */

/* DDIdentify cell 11: flags. */
#define SDSIM_FLAG_WRITE_PROTECTED 0x1u
#define SDSIM_FLAG_LOCKED          0x2u /* this handle holds the drive lock */
#define SDSIM_FLAG_AUTHENTICATED   0x4u /* the handle passed DDSetResponse */

/* DDIOControl control codes (first argument). */
#define SDSIM_IOCTL_IMAGE_PATH    1u /* out: the image file's path, NUL-terminated */
#define SDSIM_IOCTL_WRITE_PROTECT 2u /* in: 32-bit 0 or 1, for this process */

/* Status codes of SDSim's own. They sit apart from the library's codes
 * (0x1000 to 0x13FF) and reach the application unchanged, except where the
 * library folds a plug-in failure into a code of its own. */
#define SDSIM_ERR_PARAM           0x2001u /* null pointer, reserved argument not 0, unknown control code */
#define SDSIM_ERR_BAD_HANDLE      0x2002u /* not an open SDSim handle */
#define SDSIM_ERR_NO_DRIVE        0x2003u /* SDSim does not serve the drive */
#define SDSIM_ERR_NO_HANDLE       0x2004u /* all SDSim handles of the process are open */
#define SDSIM_ERR_CONFIG          0x2005u /* the drive's section of SDSim.ini is invalid */
#define SDSIM_ERR_NO_IMAGE        0x2006u /* image missing (create = no) or cannot be opened or made */
#define SDSIM_ERR_BAD_IMAGE       0x2007u /* not an SDSim image, or its size does not match its header */
#define SDSIM_ERR_IO              0x2008u /* reading, writing or flushing the image failed */
#define SDSIM_ERR_LENGTH          0x2009u /* a length is 0, not whole blocks, or too small */
#define SDSIM_ERR_RANGE           0x200Au /* a block range or offset lies outside the area */
#define SDSIM_ERR_WRITE_PROTECTED 0x200Bu /* the card is write-protected */
#define SDSIM_ERR_SEQUENCE        0x200Cu /* challenge and response calls out of order */
#define SDSIM_ERR_AUTH            0x200Du /* the host's response is wrong */
#define SDSIM_ERR_LOCKED          0x200Eu /* another handle or process holds the drive lock */

/* "static inline" is C99 and C++; C89 compilers know their own spelling. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define SDSIM_STATUS_FN static inline
#elif defined(__GNUC__)
#  define SDSIM_STATUS_FN static __inline__
#elif defined(_MSC_VER)
#  define SDSIM_STATUS_FN static __inline
#else
#  define SDSIM_STATUS_FN static
#endif

#define SDSIM_STATUS_OTHER_NAME "(not an SDSim code)"

/* 1 for a value among SDSim's codes above, 0 otherwise. */
SDSIM_STATUS_FN int sdsim_status_known(unsigned long status) {
    return status >= SDSIM_ERR_PARAM && status <= SDSIM_ERR_LOCKED;
}

/* The name of one of SDSim's codes ("SDSIM_ERR_RANGE", ...), or
 * SDSIM_STATUS_OTHER_NAME for any other value; never NULL. A code in SDSim's
 * range means SDSim's code only when the drive is SDSim's. */
SDSIM_STATUS_FN const char *sdsim_status_name(unsigned long status) {
    switch (status) {
    case SDSIM_ERR_PARAM: return "SDSIM_ERR_PARAM";
    case SDSIM_ERR_BAD_HANDLE: return "SDSIM_ERR_BAD_HANDLE";
    case SDSIM_ERR_NO_DRIVE: return "SDSIM_ERR_NO_DRIVE";
    case SDSIM_ERR_NO_HANDLE: return "SDSIM_ERR_NO_HANDLE";
    case SDSIM_ERR_CONFIG: return "SDSIM_ERR_CONFIG";
    case SDSIM_ERR_NO_IMAGE: return "SDSIM_ERR_NO_IMAGE";
    case SDSIM_ERR_BAD_IMAGE: return "SDSIM_ERR_BAD_IMAGE";
    case SDSIM_ERR_IO: return "SDSIM_ERR_IO";
    case SDSIM_ERR_LENGTH: return "SDSIM_ERR_LENGTH";
    case SDSIM_ERR_RANGE: return "SDSIM_ERR_RANGE";
    case SDSIM_ERR_WRITE_PROTECTED: return "SDSIM_ERR_WRITE_PROTECTED";
    case SDSIM_ERR_SEQUENCE: return "SDSIM_ERR_SEQUENCE";
    case SDSIM_ERR_AUTH: return "SDSIM_ERR_AUTH";
    case SDSIM_ERR_LOCKED: return "SDSIM_ERR_LOCKED";
    default: return SDSIM_STATUS_OTHER_NAME;
    }
}

#endif /* SDSIM_H */
