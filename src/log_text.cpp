#include "log_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace corvane {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when the first byte does not start one (overlong forms,
// surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  // Callers must pass a non-empty view; bytes after the first are read only after the size check.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  std::size_t len = 0;
  char32_t lo = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
    lo = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    lo = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    lo = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // lo is the smallest code point that needs len bytes, so E0 80 80 (value 0) is rejected as
  // overlong and F4 90 80 80 (0x110000) as out of range.
  if (cp < lo || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<std::uint8_t>(text.front());
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, cp);
    if (len == 0) {
      // Only the lead byte is consumed, so each stray continuation byte after it is escaped on its
      // own pass.
      out += fmt::format("\\x{:02x}", b);
      text.remove_prefix(1);
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
      text.remove_prefix(len);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace corvane
