// For tools and tests that link the platform layer statically beside the
// loaded library (ddtool, src/observe): the library itself never calls it.
#pragma once

namespace vt::os {

// From this call on, SystemDirectory, OwnLibraryPresent and the names of the
// named objects answer for the loaded library file that holds `code` (an
// address inside it) instead of the file that holds this layer, so that a
// tool sees the folders and shared objects of the library it has loaded.
// Call it before anything else of this layer. Windows: the liveness tokens'
// names follow the file; the system directory is the system's.
void AnchorTo(const void *code);

} // namespace vt::os
