// Tests-only reading of the library's live shared section (332 bytes):
// ExHandleTbl at 0 (27 entries of ProcID, Handle, State), SysInitCount at
// 324, NextProcID at 328. The layout is written out here, not taken from the
// library, because it is part of what the tests check. Also the shared
// block of the lock table's semaphore, "MS_ExHandleTbl".
#pragma once

#include <cstdint>

#include "msect/msect.h"
#include "observe/shared_state.h"
#include "support/library.h"

namespace vtt {

class SharedView {
public:
    SharedView() : words_(Live()) {}
    bool Found() const { return words_ != nullptr; }
    uint32_t SysInitCount() const { return words_[324 / 4]; }
    uint32_t NextProcID() const { return words_[328 / 4]; }
    uint32_t LockProcID(uint32_t drive) const { return words_[drive * 3]; }
    uint32_t LockHandle(uint32_t drive) const { return words_[drive * 3 + 1]; }
    uint32_t LockState(uint32_t drive) const { return words_[drive * 3 + 2]; }

    // One reading of "MS_ExHandleTbl"'s block: free is Count 1 (its maximum)
    // and SpinLock 0. Found is false when the block cannot be reached.
    struct Semaphore {
        bool found;
        int32_t count, spinLock;
        bool Free() const { return found && count == 1 && spinLock == 0; }
    };
    static Semaphore TableSemaphore() {
        // Mapped once: the block outlives every stop and start of the library.
        static vt::MSectBlock *const block = [] {
            const void *code = support::LoadedLibraryCode();
            return code ? static_cast<vt::MSectBlock *>(
                              vt::observe::MapSemaphoreBlock(code, "MS_ExHandleTbl", sizeof(vt::MSectBlock)))
                        : nullptr;
        }();
        if (!block) return {false, 0, 0};
        return {true, vt::MSectWord(block->Count).load(), vt::MSectWord(block->SpinLock).load()};
    }

private:
    // The section of the loaded library; null if it is not loaded.
    static volatile uint32_t *Live() {
        const void *code = support::LoadedLibraryCode();
        return code ? reinterpret_cast<volatile uint32_t *>(vt::observe::FindSharedSection(code)) : nullptr;
    }
    volatile uint32_t *words_;
};

} // namespace vtt
