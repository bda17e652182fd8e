#pragma once

// The untyped JSON value of command parameters and result entries.
//
// nlohmann::json keeps the kind of every number (unsigned, negative integer,
// floating-point) and stores objects in a std::map, so nested object members
// are always in ascending byte order of their names, as they must be written.
// Parsing from peers and compact writing go through the project's JSON layer,
// never through nlohmann's own dump(), whose number format differs.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using JsonValue = nlohmann::json;
// Command parameters and result maps: text keys to untyped values.
using JsonMap = std::map<std::string, JsonValue>;

}  // namespace corvane
