// The drive survey and DDEnumSDDrive.
#include "driver/drive_survey.h"

#include "driver/driver_module.h"
#include "frame/state.h"

namespace vt {

constexpr uint32_t kSurveyIndexes = 26;

void DriveSurvey() {
    int32_t map[kDriveCount];
    for (int32_t &entry : map) entry = kNoSlot;

    for (uint32_t s = 0; s < kDriverSlots; ++s) {
        const DriverModule *module = g_proc.DriverTbl[s].Module.load(std::memory_order_acquire);
        if (!module || !module->Serves()) continue;
        for (uint32_t i = 0; i < kSurveyIndexes; ++i) {
            // Cleared first, so that a plug-in that answers 0 without writing
            // the cell ends its list instead of repeating an older answer.
            uint32_t cell = 0;
            if (module->SysDrive(i, &cell) != 0) continue;
            uint32_t d = cell & 0xFFFFu;
            if (d == 0) break;
            if (d >= kDriveCount) continue; // no such drive: skip the index
            if (map[d] != kNoSlot) break;
            map[d] = static_cast<int32_t>(s);
        }
    }

    ProcessLockHold hold;
    for (uint32_t d = 0; d < kDriveCount; ++d)
        g_proc.DriveMap[d].store(map[d], std::memory_order_relaxed);
}

DriverModule *DriverOfDrive(uint32_t d) {
    int32_t slot = g_proc.DriveMap[d].load(std::memory_order_relaxed);
    if (slot < 0) return nullptr;
    return g_proc.DriverTbl[slot].Module.load(std::memory_order_acquire);
}

} // namespace vt

using namespace vt;

extern "C" DD_API DDStatus DD_CALL DDEnumSDDrive(uint32_t *mask) {
    if (!InitGuardPasses()) return DD_ERR_NOT_INIT;
    if (!mask) return DD_ERR_NULL_PARAM;
    DriveSurvey();
    uint32_t bits = 0;
    for (uint32_t d = 1; d < kDriveCount; ++d)
        if (g_proc.DriveMap[d].load(std::memory_order_relaxed) != kNoSlot) bits |= 1u << d;
    *mask = bits;
    return DD_OK;
}
