#pragma once

// Reading and writing multistream-select messages on a stream.

#include <asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multistream/multistream_error.h"
#include "p2p/io/stream.h"

namespace p2p::multistream {

// Reads exactly one message and returns it without its "\n".
asio::awaitable<std::expected<std::string, MultistreamError>> read_line(Stream& stream);

// Writes the given messages in one go.
asio::awaitable<std::expected<void, MultistreamError>> write_lines(Stream& stream,
                                                                  std::span<const std::string_view> lines);

// A peer's text made safe to print: quoted, escaped and cut.
std::string printable(std::string_view text);

// Whether a local protocol id can be sent as one message.
bool valid_protocol_id(std::string_view id);

}  // namespace p2p::multistream
