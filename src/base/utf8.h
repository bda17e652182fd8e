#pragma once

// UTF-8 checks and the lossy conversion of arbitrary bytes to text, in which
// each maximal ill-formed subsequence becomes one U+FFFD (the replacement rule
// of the Unicode standard, the same that common "lossy" decoders apply, so two
// implementations turn the same bytes into the same text).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The step from the start of `bytes` (non-empty): a well-formed character of
// `length` bytes, or an ill-formed subsequence of `length` bytes that stands
// for one replacement character.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step next_utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, every ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace corvane
