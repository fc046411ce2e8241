/* The status-name headers as a C application uses them, built once as C89
 * and once as C99 with warnings as errors: no name is ever NULL, and the
 * formatted texts are whole. Exit 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "sdsim.h"
#include "vantrell_status.h"

/* Checks status names, texts and formatted strings against fixed expectations, then sweeps code
   ranges for missing names. A mismatch is printed and counted rather than ending the run, so one
   run reports them all, and main turns the count into the exit code. */
static int failures = 0;

static void expect_text(const char *what, const char *got, const char *want) {
    /* strcmp must not be given NULL, so that test comes first. */
    if (got != NULL && strcmp(got, want) == 0) return;
    printf("%s: got \"%s\", want \"%s\"\n", what, got ? got : "(NULL)", want);
    ++failures;
}

int main(void) {
    char text[VANTRELL_STATUS_TEXT_SIZE], small[6];
    unsigned long code;

    expect_text("name of DD_ERR_NO_DRIVER", vantrell_status_name(DD_ERR_NO_DRIVER), "DD_ERR_NO_DRIVER");
    expect_text("name of an SDSim code", vantrell_status_name(SDSIM_ERR_NO_IMAGE),
                VANTRELL_STATUS_PLUGIN_NAME);
    expect_text("text of an SDSim code", vantrell_status_text(SDSIM_ERR_NO_IMAGE),
                VANTRELL_STATUS_PLUGIN_TEXT);
    expect_text("format of DD_ERR_NOT_INIT", vantrell_status_format(DD_ERR_NOT_INIT, text, sizeof text),
                "DD_ERR_NOT_INIT (0x1082)");
    expect_text("format of DD_OK", vantrell_status_format(DD_OK, text, sizeof text), "DD_OK (0x0000)");
    expect_text("format of an SDSim code", vantrell_status_format(0x2006u, text, sizeof text),
                "0x2006 (the plug-in's own code)");
    expect_text("format of a wide code", vantrell_status_format(0xFFFFFFFFu, text, sizeof text),
                "0xFFFFFFFF (the plug-in's own code)");
    /* Six bytes hold five characters and the terminator, so "DD_ERR_NOT_INIT (0x1082)" is cut to
       "DD_ER". */
    expect_text("format cut to the buffer", vantrell_status_format(DD_ERR_NOT_INIT, small, sizeof small),
                "DD_ER");
    /* A size of 0 leaves no room even for a terminator; the call must hand back the NULL it was
       given. */
    if (vantrell_status_format(DD_OK, NULL, 0) != NULL) {
        printf("format into no buffer did not return it\n");
        ++failures;
    }
    if (!vantrell_status_known(DD_OK) || vantrell_status_known(SDSIM_ERR_RANGE)) {
        printf("vantrell_status_known is wrong\n");
        ++failures;
    }

    expect_text("SDSim name", sdsim_status_name(SDSIM_ERR_RANGE), "SDSIM_ERR_RANGE");
    expect_text("SDSim name of another code", sdsim_status_name(DD_ERR_NOT_INIT), SDSIM_STATUS_OTHER_NAME);
    /* Steps by value, so a gap in the range fails: every number from first to last must be known
       and named with the ten-character prefix. */
    for (code = SDSIM_ERR_PARAM; code <= SDSIM_ERR_LOCKED; ++code)
        if (!sdsim_status_known(code) || strncmp(sdsim_status_name(code), "SDSIM_ERR_", 10) != 0) {
            printf("SDSim code 0x%lX has no name\n", code);
            ++failures;
        }
    /* Every status: a name and a text, never NULL. */
    for (code = 0; code <= 0x2100u; ++code)
        if (vantrell_status_name((DDStatus)code) == NULL || vantrell_status_text((DDStatus)code) == NULL ||
            sdsim_status_name(code) == NULL) {
            printf("code 0x%lX has a NULL name or text\n", code);
            ++failures;
        }
    /* Reduced to 0 or 1 because an exit status may keep only its low eight bits, and 256 failures
       would then read as success. */
    return failures == 0 ? 0 : 1;
}
