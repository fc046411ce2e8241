// --json: one schema for list, plugins and locks (docs/ddtool-json.md).
#pragma once

#include <nlohmann/json.hpp>

#include "ddtool.h"

namespace ddtool {

using Json = nlohmann::ordered_json;

constexpr int kJsonSchema = 1;

// {"schema": 1, "command": <command>}, to which the command adds its fields.
Json JsonDocument(const char *command);
// {"code": 4225, "name": "DD_ERR_NOT_INIT"}; a plug-in's own code gets the
// SDSim name where it is one of SDSim's, else null.
Json StatusJson(DDStatus status);
// Prints the document on stdout, one line.
void PrintJson(const Json &doc);

} // namespace ddtool
