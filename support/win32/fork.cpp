// Win32 backend of support/fork.h: there is no fork.
#include "support/fork.h"

namespace support {

int RunForkedChild(int (*)(void *), void *) { return kNoFork; }
bool ForkIdleChild(const std::string &) { return false; }
int RunSelfWithSmallShm(const std::vector<std::string> &, uint32_t) { return kNoNamespace; }

} // namespace support
