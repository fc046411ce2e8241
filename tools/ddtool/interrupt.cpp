// Ctrl-C and SIGTERM during a transfer: noted, acted on between two calls.
#include <csignal>
#include <cstdlib>

#include "ddtool.h"

namespace ddtool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

uint64_t g_steps = 0;

} // namespace

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return g_interrupted != 0; }

void StepDone() {
    ++g_steps;
    // A real Ctrl-C cannot be timed to land between two given calls; tests
    // need exactly that, and get it through the same handler.
    static const char *after = std::getenv("DDTOOL_TEST_INTERRUPT_AFTER");
    uint64_t n;
    if (after && ParseU64(after, n) && n == g_steps) std::raise(SIGINT);
    // And a kill -9 there: the process ends with nothing cleaned up.
    static const char *kill = std::getenv("DDTOOL_TEST_KILL_AFTER");
    if (kill && ParseU64(kill, n) && n == g_steps) std::_Exit(137);
}

} // namespace ddtool
