// What a second process finds of a live process's named objects: the wake
// event and block of the semaphore `semaphore` and the liveness token of
// `procID`, as a library loaded from beside this program names them.
// Windows: in the global namespace, where every session meets them, open to
// any user for what the library does with them and for no more. POSIX:
// under the installation's names for this user. Empty when all are found
// so; otherwise what is not.
#pragma once

#include <cstdint>
#include <string>

namespace vtt {

std::string LibraryObjectsAmiss(const char *semaphore, uint32_t procID);

} // namespace vtt
