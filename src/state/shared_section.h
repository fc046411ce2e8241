// The block of data that every process with the library loaded shares.
// On Windows it is the image's shared data section; on POSIX a named shared
// memory object made fresh by the first process that loads the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace vt {

constexpr uint32_t kDriveCount = 27; // indexed by drive number 0 to 26

// One drive's exclusive lock. Written only under "MS_ExHandleTbl" (apart
// from the wipe of a first DDSysInit); read without it by the card
// operations, so every access goes through Shared32().
struct ExHandleEntry {
    uint32_t ProcID; // holder process
    uint32_t Handle; // holder handle (row number), 0xFFFFFFFF when free
    uint32_t State;  // 0 free, 1 locked
};

struct SharedSection {
    ExHandleEntry ExHandleTbl[kDriveCount];
    uint32_t SysInitCount; // guarded by "MS_SysInitCountAndProcID"
    uint32_t NextProcID;   // guarded by "MS_SysInitCountAndProcID"
};
static_assert(sizeof(SharedSection) == 332, "shared section layout");

// The section's initial contents: all zero but NextProcID.
constexpr uint32_t kFirstProcID = 1;

inline std::atomic_ref<uint32_t> Shared32(uint32_t &word) {
    return std::atomic_ref<uint32_t>(word);
}

} // namespace vt
