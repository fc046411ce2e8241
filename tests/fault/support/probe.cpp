// The probe's views, reached through the loaded library's own DDSysInit.
#include "probe.h"

#include "observe/shared_state.h"
#include "vantrell.h"

namespace vtf {
namespace {
const void *LibraryCode() { return reinterpret_cast<const void *>(&DDSysInit); }
} // namespace

vt::SharedSection *ProbeSection() {
    static vt::SharedSection *section = vt::observe::FindSharedSection(LibraryCode());
    return section;
}

vt::MSectBlock *ProbeMSect(const char *name) {
    return static_cast<vt::MSectBlock *>(
        vt::observe::MapSemaphoreBlock(LibraryCode(), name, sizeof(vt::MSectBlock)));
}

bool ProbeTakeAttachLock() { return vt::observe::HoldAttachLock(LibraryCode()); }

} // namespace vtf
