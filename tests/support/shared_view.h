// Tests-only reading of the library's live shared section (332 bytes):
// ExHandleTbl at 0 (27 entries of ProcID, Handle, State), SysInitCount at
// 324, NextProcID at 328. The layout is written out here, not taken from the
// library, because it is part of what the tests check.
#pragma once

#include <cstdint>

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

private:
    // The section of the loaded library; null if it is not loaded.
    static volatile uint32_t *Live() {
        const void *code = support::LoadedLibraryCode();
        return code ? reinterpret_cast<volatile uint32_t *>(vt::observe::FindSharedSection(code)) : nullptr;
    }
    volatile uint32_t *words_;
};

} // namespace vtt
