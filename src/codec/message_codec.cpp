/*
 * Implements the JSON message codec with one reader and one writer shared by both directions. Each
 * reads a JsonMessage bounded by kMaxJsonMessageBytes, or writes one with the same serialiser.
 */
#include "codec/message_codec.h"

#include "codec/json_stream.h"

namespace corvane {

asio::awaitable<p2p::IoResult<JsonMessage>> JsonCodec::read_request(p2p::Stream& stream) {
  co_return co_await read_json_body<JsonMessage>(stream, kMaxJsonMessageBytes, parse_json_message);
}

asio::awaitable<p2p::IoResult<JsonMessage>> JsonCodec::read_response(p2p::Stream& stream) {
  // Responses are read exactly as requests, since both directions carry the same message type.
  co_return co_await read_request(stream);
}

asio::awaitable<p2p::IoResult<void>> JsonCodec::write_request(p2p::Stream& stream, JsonMessage request) {
  co_return co_await write_json_body(stream, json::write(request));
}

asio::awaitable<p2p::IoResult<void>> JsonCodec::write_response(p2p::Stream& stream, JsonMessage response) {
  co_return co_await write_request(stream, std::move(response));
}

}  // namespace corvane
