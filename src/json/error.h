#pragma once

// Errors of the JSON layer: a failure to parse a text, or a parsed value that
// does not have the shape of the record being read.

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::json {

enum class ErrorKind {
  Syntax,          // not one well-formed JSON value with only whitespace around it
  TooDeep,         // nesting beyond the reader's limit
  InvalidType,     // a value of the wrong JSON type or number kind
  MissingField,    // a required record key is absent
  DuplicateField,  // a record key given twice in one object
  InvalidLength,   // an array form with too few or too many elements
  InvalidValue,    // right type, unacceptable value (out of range, unknown variant)
};

std::string_view to_string(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  // The reader's own wording, e.g. "missing field `from`"; shown as the error.
  std::string message;
};

using Status = std::expected<void, Error>;

}  // namespace corvane::json

template <>
struct fmt::formatter<corvane::json::ErrorKind> : fmt::formatter<std::string_view> {
  auto format(corvane::json::ErrorKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::json::to_string(k), ctx);
  }
};

template <>
struct fmt::formatter<corvane::json::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::json::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
