#pragma once

// Cutting texts for the command log lines. Texts are counted in characters
// (Unicode scalar values) or cut at byte lengths without splitting one; an
// ill-formed byte sequence counts as one character.

#include <cstddef>
#include <string_view>

namespace tessivar {

std::size_t character_count(std::string_view text);

// The first `count` characters of `text`, or all of it when it is shorter.
std::string_view first_characters(std::string_view text, std::size_t count);

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view byte_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tessivar
