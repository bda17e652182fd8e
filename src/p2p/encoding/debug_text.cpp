/*
 * Quotes a text for log lines. Valid UTF-8 sequences are copied unchanged, while quotes,
 * backslashes, control characters and invalid bytes are escaped one byte at a time.
 */
#include "p2p/encoding/debug_text.h"

#include <cstdint>

namespace p2p {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b = byte(i);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b < 0x80) return 1;
  // The lead byte sets the sequence length and the smallest code point that length may carry. This
  // rejects overlong forms such as C0 80 for U+0000.
  if ((b & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (i + len > text.size()) return 0;
  // 0x7F >> len keeps the lead byte's payload bits. For len 2 the mask is 0x1F, which keeps five
  // bits.
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not Unicode scalar values, so they count as invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", u);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace p2p
