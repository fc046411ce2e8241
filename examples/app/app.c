/* app: lists the drives the plug-ins serve and each card's media ID. */
#include <stdint.h>
#include <stdio.h>

#include <vantrell.h>
#include <vantrell_status.h>

static int fail(const char *call, DDStatus status) {
    char text[VANTRELL_STATUS_TEXT_SIZE];
    fprintf(stderr, "app: %s: %s\n", call, vantrell_status_format(status, text, sizeof text));
    return 1;
}

int main(void) {
    uint32_t mask = 0, drive;
    DDStatus s;

    if ((s = DDSysInit()) != DD_OK) return fail("DDSysInit", s);
    if ((s = DDEnumSDDrive(&mask)) != DD_OK) return fail("DDEnumSDDrive", s);
    for (drive = 1; drive <= DD_MAX_DRIVE; ++drive) {
        uint32_t handle = 0;
        uint8_t id[8];
        int i;
        if (!(mask & (1u << drive))) continue;
        if ((s = DDInit(&handle, drive)) != DD_OK) return fail("DDInit", s);
        /* The buffer and its length, as SDSim and the example plug-in take them. */
        if ((s = DDGetMID((uintptr_t)id, sizeof id, handle)) != DD_OK) return fail("DDGetMID", s);
        printf("drive %u: media ID ", (unsigned)drive);
        for (i = 0; i < 8; ++i) printf("%02X", id[i]);
        printf("\n");
        if ((s = DDFini(handle)) != DD_OK) return fail("DDFini", s);
    }
    if ((s = DDSysFini()) != DD_OK) return fail("DDSysFini", s);
    return 0;
}
