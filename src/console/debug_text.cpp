#include "console/debug_text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"
#include "console/cut_text.h"

namespace corvane {
namespace {

// Expects a well-formed sequence of one to four bytes. Each lead keeps only its payload bits; for
// example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Controls, format characters (invisible, or reordering the text around them),
// line and paragraph separators, private use and noncharacters.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xE0000) return false;
  return true;
}

void append_debug_character(std::string& out, std::string_view seq, bool valid) {
  if (!valid) {
    out.append(kReplacementCharacter);
    return;
  }
  const std::uint32_t cp = decode(seq);
  switch (cp) {
    case '\0': out.append("\\0"); return;
    case '\t': out.append("\\t"); return;
    case '\r': out.append("\\r"); return;
    case '\n': out.append("\\n"); return;
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    default: break;
  }
  if (printable(cp)) {
    out.append(seq);
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
  }
}

}  // namespace

std::string debug_quoted(std::string_view text, std::size_t max_bytes) {
  std::string out;
  // Reserves room for the kept text plus the quotes and a short cut note.
  out.reserve(std::min(text.size(), max_bytes) + 32);
  out.push_back('"');
  const bool whole = append_escaped_within(out, text, max_bytes, append_debug_character);
  out.push_back('"');
  // The note reports the full input length, not the number of bytes written.
  if (!whole) append_cut_note(out, text.size());
  return out;
}

}  // namespace corvane
