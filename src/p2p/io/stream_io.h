#pragma once

// Whole-message helpers on top of Stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/io/stream.h"

namespace p2p {

// Writes every byte, repeating partial writes. A write that accepts zero bytes
// while bytes remain fails with WriteZero; other errors pass through unchanged.
asio::awaitable<IoResult<void>> write_all(Stream& stream, std::span<const std::uint8_t> bytes);

// Reads until end of stream. More than max_bytes fails with InvalidData without
// reading on, so a peer cannot make us buffer without bound.
asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_to_end(Stream& stream, std::size_t max_bytes);

// Reads exactly buf.size() bytes; end of stream before that is UnexpectedEof.
asio::awaitable<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buf);

}  // namespace p2p
