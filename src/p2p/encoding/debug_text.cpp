#include "p2p/encoding/debug_text.h"

#include <fmt/format.h>

namespace p2p {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (i + len > s.size()) return 0;
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // Unicode line and paragraph separators and bidi controls would still
  // rearrange or break a console line.
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 0;
  return len;
}

}  // namespace

std::string debug_quote(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    if (i + step > max_bytes) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
    } else if (len > 1) {
      out.append(text.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    i += step;
  }
  out.push_back('"');
  if (i < text.size()) out += fmt::format("... ({} more bytes)", text.size() - i);
  return out;
}

std::string debug_quote(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  return debug_quote(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_bytes);
}

}  // namespace p2p
