// Windows: named objects go with their last handle; nothing to remove.
#include "core_names.h"

namespace vtt {

void DiscardSemaphoreObjects(const char *) {}

} // namespace vtt
