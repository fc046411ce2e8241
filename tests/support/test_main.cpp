// main() of every test program: a helper run when started as a child,
// GoogleTest otherwise.
#include <gtest/gtest.h>

#include "helper_process.h"

int main(int argc, char **argv) {
    int helperExit = vtt::RunHelperFromCommandLine(argc, argv);
    if (helperExit >= 0) return helperExit;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
