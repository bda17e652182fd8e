#pragma once

// The codec of "/json-message/1.0": a JsonMessage each way, whole-stream JSON
// framing. Stateless; it ignores the protocol name, so it serves under any.

#include <cstddef>

#include "messages/command_validation.h"
#include "messages/message.h"
#include "p2p/request_response/codec.h"
#include "p2p/io/stream.h"

namespace corvane {

// The largest command carries kMaxInputDataBytes of input_data. Escaped once in
// the command's text (a control byte as \u00XX, 6 bytes) and once more inside
// the message's string (its backslash doubled, 7 bytes), plus room for the
// envelope and the other parameters.
inline constexpr std::size_t kMaxJsonMessageBytes = 8 * 1024 * 1024;
static_assert(kMaxJsonMessageBytes >= 7 * kMaxInputDataBytes + 1024 * 1024);

struct JsonCodec {
  using Request = JsonMessage;
  using Response = JsonMessage;

  static asio::awaitable<p2p::IoResult<JsonMessage>> read_request(p2p::Stream& stream);
  static asio::awaitable<p2p::IoResult<JsonMessage>> read_response(p2p::Stream& stream);
  static asio::awaitable<p2p::IoResult<void>> write_request(p2p::Stream& stream, JsonMessage request);
  static asio::awaitable<p2p::IoResult<void>> write_response(p2p::Stream& stream, JsonMessage response);
};

static_assert(p2p::RequestResponseCodec<JsonCodec>);

}  // namespace corvane
