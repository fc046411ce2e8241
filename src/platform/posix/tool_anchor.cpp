// An address inside the library file that the folders and the objects'
// names are asked about: this layer's own code, unless a tool anchored it in
// the library it has loaded (tool_anchor.h).
#include "platform/posix/posix_names.h"
#include "platform/tool_anchor.h"

namespace vt::os {
namespace {
const void *g_anchor = nullptr;
} // namespace

void AnchorTo(const void *code) { g_anchor = code; }

const void *posix::Anchor() { return g_anchor ? g_anchor : reinterpret_cast<const void *>(&AnchorTo); }

} // namespace vt::os
