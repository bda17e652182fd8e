/*
 * Builds console lines: rule_line frames a tag, and shown_peer_text escapes peer-chosen text
 * through corvane::log_text, first cutting long text at a character boundary.
 */
#include "tessivar/console_block.h"

#include "console/log_text.h"
#include "base/utf8.h"

namespace tessivar {

std::string rule_line(std::string_view tag) {
  std::string line;
  // Brackets and space take three bytes; each "═" takes three more in UTF-8.
  line.reserve(tag.size() + 3 + 75 * 3);
  line += '[';
  line += tag;
  line += "] ";
  for (int i = 0; i < 75; ++i) line += "\u2550";
  return line;
}

std::string shown_peer_text(std::string_view text) {
  constexpr std::size_t kShownBytes = kMaxShownPeerTextBytes * corvane::kLogTextMaxExpansion;
  // Text within the limit is escaped whole, with no "..." after it.
  if (text.size() <= kMaxShownPeerTextBytes) return corvane::log_text(text, kShownBytes);
  std::size_t cut = 0;
  while (cut < text.size()) {
    const auto step = corvane::next_utf8_step(text.substr(cut));
    if (cut + step.length > kMaxShownPeerTextBytes) break;
    cut += step.length;
  }
  return corvane::log_text(text.substr(0, cut), kShownBytes) + "...";
}

}  // namespace tessivar
