/* consumer: an application of the installed library. It starts the library,
 * finds drive N (argument, default 1), writes blocks to the card, reads them
 * back and compares, then closes. Exit 0 when all of it worked.
 *
 * Written in plain C against the installed headers only, with the buffer
 * conventions of the SDSim plug-in.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sdsim.h>
#include <vantrell.h>
#include <vantrell_status.h>

#define BLOCKS 8

static int failed(const char *call, DDStatus status) {
    char text[VANTRELL_STATUS_TEXT_SIZE];
    fprintf(stderr, "consumer: %s returned %s\n", call,
            vantrell_status_format(status, text, sizeof text));
    return 1;
}

int main(int argc, char **argv) {
    uint32_t drive = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 1;
    static uint8_t out[BLOCKS * SDSIM_BLOCK_SIZE], in[BLOCKS * SDSIM_BLOCK_SIZE];
    uint32_t mask = 0, handle = 0;
    DDStatus s;
    size_t i;

    if ((s = DDSysInit()) != DD_OK) return failed("DDSysInit", s);
    if ((s = DDEnumSDDrive(&mask)) != DD_OK) return failed("DDEnumSDDrive", s);
    if (!(mask & (1u << drive))) {
        fprintf(stderr, "consumer: drive %u is not served (mask 0x%08X)\n", (unsigned)drive,
                (unsigned)mask);
        return 1;
    }
    if ((s = DDInit(&handle, drive)) != DD_OK) return failed("DDInit", s);

    for (i = 0; i < sizeof out; ++i) out[i] = (uint8_t)(i * 7 + drive);
    s = DDSecureWrite((uintptr_t)out, 16, sizeof out, handle);
    if (s != DD_OK) return failed("DDSecureWrite", s);
    s = DDSecureRead((uintptr_t)in, 16, sizeof in, handle);
    if (s != DD_OK) return failed("DDSecureRead", s);
    if (memcmp(in, out, sizeof in) != 0) {
        fprintf(stderr, "consumer: the blocks read back differ from those written\n");
        return 1;
    }
    /* A wrong length is refused by the plug-in, not overrun. */
    s = DDSecureRead((uintptr_t)in, 16, SDSIM_BLOCK_SIZE - 1, handle);
    if (s != SDSIM_ERR_LENGTH) return failed("DDSecureRead with a short length", s);

    if ((s = DDFini(handle)) != DD_OK) return failed("DDFini", s);
    if ((s = DDSysFini()) != DD_OK) return failed("DDSysFini", s);
    printf("consumer: drive %u: wrote and read back %u blocks: %s\n", (unsigned)drive, BLOCKS,
           vantrell_status_name(DD_OK));
    return 0;
}
