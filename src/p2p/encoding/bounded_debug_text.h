#pragma once

// Length-bounded debug forms of text and bytes that came from peers, for log
// lines: a peer controls these bytes, so besides being quoted and escaped
// they must not flood the console.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

inline constexpr std::size_t kDebugTextMaxBytes = 256;

// The debug form (p2p::debug_quote) of at most max_bytes of `text`, cut at a
// character boundary and followed by a note of how many bytes were left out.
std::string bounded_debug_quote(std::string_view text, std::size_t max_bytes = kDebugTextMaxBytes);
std::string bounded_debug_quote(std::span<const std::uint8_t> bytes, std::size_t max_bytes = kDebugTextMaxBytes);

}  // namespace p2p
