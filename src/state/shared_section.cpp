// The shared section as the loader hooks see it: its size, its fresh
// contents, and the library's own copy.
#include "state/shared_section.h"

#include "platform/core_hooks.h"

namespace vt {
namespace {

// All zero but NextProcID, as for a fresh session. On Windows this is the
// section every process shares; on POSIX it stands in when the shared memory
// object cannot be had.
VT_IMAGE_SHARED_SECTION SharedSection g_imageSection = {{}, 0, kFirstProcID};

} // namespace

uint32_t SharedSectionSize() { return sizeof(SharedSection); }

void *SharedSectionImage() { return &g_imageSection; }

void SharedSectionFillFresh(void *section) {
    static_cast<SharedSection *>(section)->NextProcID = kFirstProcID;
}

} // namespace vt
