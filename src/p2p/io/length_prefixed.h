#pragma once

// Messages framed by an unsigned-varint length prefix, several per stream, as
// Kademlia and circuit relay v2 send them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/io/stream.h"

namespace p2p {

// Reads one framed message. nullopt when the stream ends cleanly before the
// first byte of a prefix (the peer is done sending). A prefix above max_bytes
// fails with InvalidData before anything is allocated.
asio::awaitable<IoResult<std::optional<std::vector<std::uint8_t>>>> read_length_prefixed(Stream& stream,
                                                                                       std::size_t max_bytes);

asio::awaitable<IoResult<void>> write_length_prefixed(Stream& stream, std::span<const std::uint8_t> message);

}  // namespace p2p
