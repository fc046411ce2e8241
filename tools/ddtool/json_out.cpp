// The --json output's common parts.
#include "json_out.h"

#include <cstdio>

#include "sdsim.h"
#include "vantrell_status.h"

namespace ddtool {

Json JsonDocument(const char *command) {
    Json doc;
    doc["schema"] = kJsonSchema;
    doc["command"] = command;
    return doc;
}

Json StatusJson(DDStatus status) {
    Json s;
    s["code"] = status;
    if (vantrell_status_known(status)) s["name"] = vantrell_status_name(status);
    else if (sdsim_status_known(status)) s["name"] = sdsim_status_name(status);
    else s["name"] = nullptr;
    s["library_code"] = vantrell_status_known(status) != 0;
    return s;
}

void PrintJson(const Json &doc) {
    // Replacement for bytes that are not UTF-8 (paths are the system's bytes).
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

} // namespace ddtool
