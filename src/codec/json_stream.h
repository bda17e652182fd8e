#pragma once

// Whole-stream JSON framing, shared by the application protocols: one message
// per direction per stream, no length prefix, no delimiter; the writer's close
// of its half ends the message. Reading is bounded by a per-protocol cap; a
// body that does not parse is invalid data carrying the parser's message.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/error.h"
#include "p2p/io/stream.h"
#include "p2p/io/stream_io.h"

namespace corvane {

// Reads the stream to its end (at most `max_bytes`) and hands the body to
// `parse`, a callable from std::string_view to std::expected<T, json::Error>.
template <class T, class Parse>
asio::awaitable<p2p::IoResult<T>> read_json_body(p2p::Stream& stream, std::size_t max_bytes, Parse parse) {
  auto body = co_await p2p::read_to_end(stream, max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::expected<T, json::Error> parsed =
      parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!parsed) co_return std::unexpected(p2p::IoError::invalid_data(std::move(parsed.error().message)));
  co_return std::move(*parsed);
}

// Writes a whole serialised body; the caller's layer closes the writing half.
asio::awaitable<p2p::IoResult<void>> write_json_body(p2p::Stream& stream, std::string text);

}  // namespace corvane
