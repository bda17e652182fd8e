/*
 * Validates and repairs UTF-8 by taking one step at a time from the front. next_utf8_step
 * classifies either a well-formed character or an ill-formed prefix. The two loops then reject the
 * text at, or replace with U+FFFD, each ill-formed step.
 */
#include "base/utf8.h"

#include <cstdint>

namespace corvane {

Utf8Step next_utf8_step(std::string_view bytes) {
  // Reads bytes[0] unchecked, so callers must pass non-empty text.
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  // The accepted range of the second byte narrows for the lead bytes that would
  // otherwise admit overlong forms, surrogates or code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A missing or out-of-range byte ends the ill-formed part just before byte i. For example, E0
    // 41 gives a one-byte invalid step, and 41 is read again as its own character.
    if (i >= bytes.size()) return {i, false};
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < lo || b > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8_step(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8_step(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      out.append(kReplacementCharacter);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace corvane
