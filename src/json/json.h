#pragma once

// The JSON layer: strict reading of one complete text from untrusted bytes into
// typed records, and compact writing.
//
// Reading rules (every record of the system follows them):
//   - exactly one JSON value, only JSON whitespace around it; nesting at most
//     64 deep; strings valid UTF-8; numbers finite;
//   - numbers keep their kind: 5 is unsigned, -5 a negative integer, 5.0 and
//     5e0 floating-point; integers beyond the 64-bit ranges are floating-point;
//     an unsigned field accepts only the unsigned kind, a double field any;
//   - a record reads from an object (keys in any order, unknown keys skipped,
//     a record key given twice rejected, optional fields missing or null) or
//     from an array holding its fields in declaration order;
//   - untyped values (JsonValue, JsonMap) take anything; inside them a key
//     given twice keeps its last value.
// Writing: compact, record keys in declaration order, untyped object members
// in ascending byte order of their names, doubles as append_double describes,
// invalid UTF-8 in a text written as U+FFFD (writing never fails).
//
// Example:
//
//   struct Ping {
//     std::string from;
//     std::uint64_t seq = 0;
//     std::optional<double> rtt_ms;  // may be missing or null; written as null
//   };
//   constexpr auto json_record(std::type_identity<Ping>) {
//     return json::record("Ping", json::field("from", &Ping::from), json::field("seq", &Ping::seq),
//                         json::field("rtt_ms", &Ping::rtt_ms))
//         .min_array_elements(2);  // ["a",1] is accepted as well as ["a",1,null]
//   }
//
//   std::expected<Ping, json::Error> p = json::read<Ping>(R"({"seq":1,"from":"a"})");
//   std::string text = json::write(*p);  // {"from":"a","seq":1,"rtt_ms":null}
//
// Enumerations declare their spellings with
//   constexpr auto json_enum(std::type_identity<E>) {
//     return std::array{std::pair{E::A, std::string_view("a")}, ...};
//   }
// and a type with its own form provides json_read(json::Node, T&) -> json::Status
// and json_write(std::string&, const T&). These are found by argument-dependent
// lookup, so they go in the type's own namespace.

#include <expected>
#include <string>
#include <string_view>

#include "json/document.h"
#include "json/error.h"
#include "json/number.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {

// Parses `text` and reads a T from it.
template <class T>
std::expected<T, Error> read(std::string_view text, ParseLimits limits = {}) {
  auto doc = parse(text, limits);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (auto r = read_value(Node(doc->root(), &*doc), out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a T from a value held in memory (for example a parameter of a command).
// Its repeated keys were already merged when it was parsed.
template <class T>
std::expected<T, Error> from_value(JsonValue value) {
  T out{};
  if (auto r = read_value(Node(value, nullptr), out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The compact JSON text of a value.
template <class T>
std::string write(const T& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace corvane::json
