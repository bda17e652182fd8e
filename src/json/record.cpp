/*
 * Holds the non-template helpers declared in record.h: the words for each ErrorKind and the
 * builders of the Error values that the typed readers return. Every message is formatted with fmt.
 * in_field adds the place of a type or value error only once, at the innermost field, however deep
 * the records nest.
 */
#include "json/record.h"

namespace corvane::json {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::TooDeep: return "nesting too deep";
    case ErrorKind::InvalidType: return "invalid type";
    case ErrorKind::MissingField: return "missing field";
    case ErrorKind::DuplicateField: return "duplicate field";
    case ErrorKind::InvalidLength: return "invalid length";
    case ErrorKind::InvalidValue: return "invalid value";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "invalid value";
}

namespace detail {

// Numbers name both their kind and their value, so a refused 5.0 reads "floating-point number 5.0"
// and shows why an unsigned field rejected it. Strings, arrays and objects are named without their
// content.
std::string describe(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean {}", value.get<bool>());
    case JsonValue::value_t::number_unsigned: return fmt::format("integer {}", value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer: return fmt::format("negative integer {}", value.get<std::int64_t>());
    case JsonValue::value_t::number_float: {
      std::string text = "floating-point number ";
      append_double(text, value.get<double>());
      return text;
    }
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::object: return "object";
    // These two kinds have no JSON text, so they fall through to the generic "value".
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded: break;
  }
  return "value";
}

Error invalid_type(const JsonValue& value, std::string_view expected) {
  return {ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

Error invalid_value(std::string message) { return {ErrorKind::InvalidValue, std::move(message)}; }

Error missing_field(std::string_view record, std::string_view field) {
  return {ErrorKind::MissingField, fmt::format("missing field `{}` in {}", field, record)};
}

Error duplicate_field(std::string_view record, std::string_view field) {
  return {ErrorKind::DuplicateField, fmt::format("duplicate field `{}` in {}", field, record)};
}

Error invalid_length(std::string_view record, std::size_t got, std::size_t min, std::size_t max) {
  if (min == max) {
    return {ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {} as an array of {} elements", got, record, min)};
  }
  return {ErrorKind::InvalidLength,
          fmt::format("invalid length {}, expected {} as an array of {} to {} elements", got, record, min, max)};
}

// Missing, duplicate and length errors already name their record, so they pass through unchanged.
// The " at `" marker is added by the innermost call. Outer levels see it and add nothing, so a
// nested failure reads like "invalid type: string, expected a boolean at `ok` of Ping".
Error in_field(Error inner, std::string_view record, std::string_view field) {
  // Errors of nested records already name their place; only the innermost
  // field is added so the text stays short.
  if (inner.kind == ErrorKind::InvalidType || inner.kind == ErrorKind::InvalidValue) {
    if (inner.message.find(" at `") == std::string::npos) {
      inner.message = fmt::format("{} at `{}` of {}", inner.message, field, record);
    }
  }
  return inner;
}

// Joins names as "`a`, `b` or `c`". A single name has no separator, and zero names give an empty
// string.
std::string enum_names_text(const std::string_view* names, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " or " : ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

}  // namespace detail
}  // namespace corvane::json
