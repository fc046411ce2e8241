// main() of every test program: a helper run when started as a child,
// GoogleTest otherwise. A program that runs alone at its library's folder
// (VTT_ALONE_AT_FOLDER) also keeps SysInitCount consistent across cases.
#include <gtest/gtest.h>

#include "helper_process.h"
#include "shared_count_guard.h"

int main(int argc, char **argv) {
    int helperExit = vtt::RunHelperFromCommandLine(argc, argv);
    if (helperExit >= 0) return helperExit;
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VTT_ALONE_AT_FOLDER
    vtt::InstallCaseGuard(true);
#else
    vtt::InstallCaseGuard(false);
#endif
    return RUN_ALL_TESTS();
}
