/*
 * Trims Unicode white space from both ends of UTF-8 text by decoding one character at a time with
 * the shared UTF-8 step. Each end stops at its first character that is not white space or is
 * ill-formed. Also renders a path's native bytes as valid UTF-8.
 */
#include "base/unicode_trim.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace corvane {
namespace {

// The code point of the well-formed character at the start of `bytes`.
std::optional<std::pair<char32_t, std::size_t>> first_character(std::string_view bytes) {
  const Utf8Step step = next_utf8_step(bytes);
  if (!step.valid) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  // The lead byte keeps 7 minus length payload bits; for the 3-byte lead 0xE2, 0x7F >> 3 = 0x0F
  // leaves 0x2, and each continuation byte then adds six bits.
  char32_t cp = step.length == 1 ? lead : lead & (0x7F >> step.length);
  for (std::size_t i = 1; i < step.length; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i]) & 0x3F);
  return std::pair{cp, step.length};
}

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> kSingles{0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
  for (char32_t s : kSingles) {
    if (c == s) return true;
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto ch = first_character(text);
    if (!ch || !is_white_space(ch->first)) break;
    text.remove_prefix(ch->second);
  }
  while (!text.empty()) {
    // Back up over continuation bytes to the lead byte of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto ch = first_character(text.substr(start));
    // Stops when the backed-up sequence is ill-formed or does not end exactly at the text's end,
    // as happens when more than three continuation bytes trail.
    if (!ch || start + ch->second != text.size() || !is_white_space(ch->first)) break;
    text.remove_suffix(ch->second);
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace corvane
