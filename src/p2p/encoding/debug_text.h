#pragma once

// Quoted, escaped and length-bounded renderings of text and bytes that came
// from peers, for log lines. A peer controls these bytes, so nothing it sends
// may break a line, inject terminal control sequences or flood the console.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

inline constexpr std::size_t kDebugTextMaxBytes = 256;

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8. Text longer than
// max_bytes is cut at a character boundary and followed by a note of how many
// bytes were left out.
std::string debug_quote(std::string_view text, std::size_t max_bytes = kDebugTextMaxBytes);
std::string debug_quote(std::span<const std::uint8_t> bytes, std::size_t max_bytes = kDebugTextMaxBytes);

}  // namespace p2p
