#pragma once

// Reading a decimal number the way people write one, for command-line and
// environment values: ASCII digits only (leading zeros allowed), no sign,
// space or base prefix. The usual readers differ: strtoul skips spaces and
// takes a minus, and a parser that honours C's prefixes reads "010" as octal.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace corvane {

// The value, or nothing when the text is not a decimal number within T's range.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvane
