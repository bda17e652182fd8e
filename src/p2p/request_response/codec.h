#pragma once

// What the request-response framework asks of a protocol's codec. One request
// and one response travel per stream; the framework closes the writing half
// after each write, and that close is what ends a message for the reader.
// Codecs never close, flush or reset the stream themselves.

#include <asio/awaitable.hpp>
#include <concepts>

#include "p2p/io/stream.h"

namespace p2p {

template <class C>
concept RequestResponseCodec =
    std::copy_constructible<C> &&
    requires(C codec, Stream& stream, typename C::Request request, typename C::Response response) {
      { codec.read_request(stream) } -> std::same_as<asio::awaitable<IoResult<typename C::Request>>>;
      { codec.read_response(stream) } -> std::same_as<asio::awaitable<IoResult<typename C::Response>>>;
      { codec.write_request(stream, std::move(request)) } -> std::same_as<asio::awaitable<IoResult<void>>>;
      { codec.write_response(stream, std::move(response)) } -> std::same_as<asio::awaitable<IoResult<void>>>;
    };

}  // namespace p2p
