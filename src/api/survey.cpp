// The library's drive survey over its own tables, and DDEnumSDDrive.
#include "api/survey.h"

#include "api/handleless_call.h"
#include "common/on_exit.h"
#include "common/pause_point.h"
#include "state/process_state.h"

namespace vt {

namespace {
thread_local bool t_surveying = false;
} // namespace

void DriveSurvey() {
    // A plug-in that calls back into the library from its DDSysDrive (a
    // DDInit, say) would start the survey again from inside itself, without
    // end: the call inside finds the map as it stands.
    if (t_surveying) return;
    t_surveying = true;
    const OnExit done([] { t_surveying = false; });
    int32_t map[kDriveCount];
    SurveyServing(g_proc.SurveyList, g_proc.SurveyCount, map);

    ProcessLockHold hold;
    for (uint32_t d = 0; d < kDriveCount; ++d) {
        DriverModule *module =
            map[d] == kNoSlot ? nullptr
                              : g_proc.DriverTbl[map[d]].Module.load(std::memory_order_relaxed);
        g_proc.DriveMap[d].store(map[d], std::memory_order_relaxed);
        if (module) VT_PAUSE_POINT(survey_between_map_and_module);
        g_proc.DriveModule[d].store(module, std::memory_order_release);
    }
}

void BuildSurveyList() {
    uint32_t count = 0;
    for (uint32_t s = 0; s < kDriverSlots; ++s) {
        const DriverModule *module = g_proc.DriverTbl[s].Module.load(std::memory_order_relaxed);
        if (module && module->Serves()) g_proc.SurveyList[count++] = {s, module->SysDriveEntry()};
    }
    g_proc.SurveyCount = count;
}

void ClearSurveyList() { g_proc.SurveyCount = 0; }

} // namespace vt

using namespace vt;

extern "C" DD_API DDStatus DD_CALL DDEnumSDDrive(uint32_t *mask) {
    HandlelessCall call;
    if (!call.Admitted()) return DD_ERR_NOT_INIT;
    if (!mask) return DD_ERR_NULL_PARAM;
    DriveSurvey();
    uint32_t bits = 0;
    for (uint32_t d = 1; d < kDriveCount; ++d)
        if (g_proc.DriveMap[d].load(std::memory_order_relaxed) != kNoSlot) bits |= 1u << d;
    *mask = bits;
    return DD_OK;
}
