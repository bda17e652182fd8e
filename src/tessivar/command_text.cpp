/*
 * Walks a text one UTF-8 step at a time with corvane::next_utf8_step, so each function counts or
 * cuts only at the boundaries that step reports.
 */
#include "tessivar/command_text.h"

#include "base/utf8.h"

namespace tessivar {

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += corvane::next_utf8_step(text.substr(at)).length) ++count;
  return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += corvane::next_utf8_step(text.substr(at)).length;
  return text.substr(0, at);
}

std::string_view byte_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t step = corvane::next_utf8_step(text.substr(at)).length;
    // A character that would pass max_bytes ends the walk and is left out whole: with max_bytes 4
    // and a 3-byte character at byte 2, the prefix is 2 bytes.
    if (at + step > max_bytes) break;
    at += step;
  }
  return text.substr(0, at);
}

}  // namespace tessivar
