// Names of the library's status codes, for failure messages.
#include "status.h"

#include <cstdio>

#include "vantrell.h"
#include "vantrell_status.h"

namespace vtt {

std::string StatusName(uint32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(status));
    return vantrell_status_known(status)
               ? std::string(vantrell_status_name(status)) + " (" + hex + ")"
               : std::string(hex);
}

} // namespace vtt
