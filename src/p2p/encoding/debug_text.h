#pragma once

// Debug forms of values shown in log lines: texts in double quotes with
// escapes, optional values as Some(...) or None.

#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

namespace p2p {

// `text` in double quotes; quotes, backslashes and control characters
// escaped, invalid UTF-8 bytes shown as \x.. so a peer's bytes cannot forge
// log lines.
std::string debug_quote(std::string_view text);

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

// The debug form of the stack's small error structs: the kind's name, then
// the message in quotes when there is one, e.g. Transport("refused").
template <class E>
std::string debug_kind_and_message(const E& e) {
  if (e.message.empty()) return std::string(to_string(e.kind));
  return fmt::format("{}({})", to_string(e.kind), debug_quote(e.message));
}

}  // namespace p2p
