#pragma once

// Escaping a peer's text for a log line, with a bound on what it may write:
// the escaped form is built one character at a time and stops before the
// character whose escape would pass the bound, so a cut never falls inside a
// character or an escape. A cut text is followed by a note of the original
// length, e.g. "… (8388608 bytes)".

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvane {

// The note that follows a cut text of `original_bytes`.
inline void append_cut_note(std::string& out, std::size_t original_bytes) {
  fmt::format_to(std::back_inserter(out), "\u2026 ({} bytes)", original_bytes);
}

// Appends to `out` the escape of each character of `text` (by
// `escape(out, character, valid)`) while out's growth stays within
// `max_bytes`; returns false when characters were left out. Reads no further
// than the cut, so a huge text costs no more than a short one.
template <class Escape>
bool append_escaped_within(std::string& out, std::string_view text, std::size_t max_bytes, Escape escape) {
  const std::size_t start = out.size();
  std::string piece;
  while (!text.empty()) {
    const Utf8Step step = next_utf8_step(text);
    piece.clear();
    escape(piece, text.substr(0, step.length), step.valid);
    if (out.size() - start + piece.size() > max_bytes) return false;
    out += piece;
    text.remove_prefix(step.length);
  }
  return true;
}

}  // namespace corvane
