// Names of the library's status codes, for failure messages.
#include "status.h"

#include <cstdio>

#include "vantrell.h"

namespace vtt {

std::string StatusName(uint32_t status) {
    static const struct {
        uint32_t code;
        const char *name;
    } kNames[] = {
        {DD_OK, "DD_OK"},
        {DD_ERR_NO_DRIVER, "DD_ERR_NO_DRIVER"},
        {DD_ERR_BAD_DRIVE, "DD_ERR_BAD_DRIVE"},
        {DD_ERR_NULL_PARAM, "DD_ERR_NULL_PARAM"},
        {DD_ERR_ALREADY_LOCKED, "DD_ERR_ALREADY_LOCKED"},
        {DD_ERR_NOT_LOCKED, "DD_ERR_NOT_LOCKED"},
        {DD_ERR_LOCKED_BY_OTHER, "DD_ERR_LOCKED_BY_OTHER"},
        {DD_ERR_NOT_SUPPORTED, "DD_ERR_NOT_SUPPORTED"},
        {DD_ERR_ALREADY_INIT, "DD_ERR_ALREADY_INIT"},
        {DD_ERR_NOT_INIT, "DD_ERR_NOT_INIT"},
        {DD_ERR_HANDLES_OPEN, "DD_ERR_HANDLES_OPEN"},
        {DD_ERR_BAD_HANDLE, "DD_ERR_BAD_HANDLE"},
        {DD_ERR_NO_FREE_HANDLE, "DD_ERR_NO_FREE_HANDLE"},
        {DD_ERR_DRIVE_NOT_FOUND, "DD_ERR_DRIVE_NOT_FOUND"},
        {DD_ERR_DRIVER_LOCK, "DD_ERR_DRIVER_LOCK"},
        {DD_ERR_CARD_CHECK, "DD_ERR_CARD_CHECK"},
        {DD_ERR_SYSTEM, "DD_ERR_SYSTEM"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(status));
    for (const auto &n : kNames)
        if (n.code == status) return std::string(n.name) + " (" + hex + ")";
    return hex;
}

} // namespace vtt
