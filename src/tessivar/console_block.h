#pragma once

// The framed blocks of the shard node's console: the rule line of a tag (the
// tag in brackets, a space and 75 "═"), and text a peer chose made safe to
// print (escaped, and cut so that no peer can flood the console).

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar {

std::string rule_line(std::string_view tag);

// At most this many bytes of one peer-chosen text reach a log line.
inline constexpr std::size_t kMaxShownPeerTextBytes = 256;

// The text escaped by corvane::log_text; beyond kMaxShownPeerTextBytes it is
// cut at a character boundary and "..." follows.
std::string shown_peer_text(std::string_view text);

}  // namespace tessivar
