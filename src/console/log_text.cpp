/*
 * Escapes text for a log line one character at a time: log_text hands each character, with whether
 * it is well-formed UTF-8, to append_log_character through append_escaped_within. When that call
 * reports that the text did not fit, the cut note with the original length is added.
 */
#include "console/log_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "console/cut_text.h"

namespace corvane {
namespace {

void append_byte_escape(std::string& out, std::uint8_t b) { out += fmt::format("\\x{:02x}", b); }

// U+0080..U+009F (encoded C2 80..C2 9F) and U+2028/U+2029 (E2 80 A8/A9).
// The C1 range holds CSI (U+009B), which some terminals act on.
std::optional<std::uint32_t> unsafe_code_point(std::string_view ch) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(ch[i]); };
  if (ch.size() == 2 && b(0) == 0xc2 && b(1) <= 0x9f) return b(1);
  if (ch.size() == 3 && b(0) == 0xe2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9)) {
    // E2 80 A8 gives 0x2000 | 0x28, that is 0x2028.
    return 0x2000U | (b(2) - 0x80U);
  }
  return std::nullopt;
}

void append_log_character(std::string& out, std::string_view ch, bool valid) {
  if (!valid) {
    // Each byte of a malformed sequence gets its own \xNN escape.
    for (const char c : ch) append_byte_escape(out, static_cast<std::uint8_t>(c));
    return;
  }
  if (ch.size() > 1) {
    if (const auto cp = unsafe_code_point(ch)) {
      out += fmt::format("\\u{{{:04x}}}", *cp);
    } else {
      out.append(ch);
    }
    return;
  }
  const auto b = static_cast<std::uint8_t>(ch.front());
  switch (b) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (b < 0x20 || b == 0x7f) {
        append_byte_escape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
  }
}

}  // namespace

std::string log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 32);
  if (!append_escaped_within(out, text, max_bytes, append_log_character)) append_cut_note(out, text.size());
  return out;
}

std::string log_path(const std::filesystem::path& path) { return log_text(path.native()); }

}  // namespace corvane
