#pragma once

// Compact JSON output: no whitespace between tokens, strings with only the
// quotation mark, the reverse solidus and control characters escaped, numbers
// in the kind they hold. nlohmann's dump() is not used: its floating-point
// format differs and it throws on invalid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace corvane::json {

// A JSON string. Bytes that are not valid UTF-8 are written as U+FFFD, so any
// byte sequence produces valid output.
void append_string(std::string& out, std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// An object from a map of text keys to untyped values, in the map's order.
template <class Map>
void append_object(std::string& out, const Map& members);

// An untyped value; object members come in ascending byte order of their names.
void append_value(std::string& out, const JsonValue& value);

// An untyped value as compact text.
std::string dump(const JsonValue& value);

template <class Map>
void append_object(std::string& out, const Map& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, key);
    out.push_back(':');
    append_value(out, member);
  }
  out.push_back('}');
}

}  // namespace corvane::json
