// An address inside the DLL file that the liveness tokens' names are taken
// from: this layer's own code, unless a tool anchored it in the DLL it has
// loaded (tool_anchor.h).
#include "platform/tool_anchor.h"
#include "platform/win32/win32_windows.h"

namespace vt::os {
namespace {
const void *g_anchor = nullptr;
} // namespace

void AnchorTo(const void *code) { g_anchor = code; }

const void *Anchor() { return g_anchor ? g_anchor : reinterpret_cast<const void *>(&AnchorTo); }

} // namespace vt::os
