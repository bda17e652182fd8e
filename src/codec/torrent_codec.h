#pragma once

// The codec of "/torrent/1.0": the whole stream is one JSON text, no length
// prefix; the writer's close of its half ends the message.

#include <asio/awaitable.hpp>

#include "p2p/request_response/codec.h"
#include "p2p/io/stream.h"
#include "torrent/message.h"

namespace torrent {

inline constexpr std::string_view kTorrentProtocol = "/torrent/1.0";

// Stateless. Reads are bounded: a request beyond kMaxTorrentRequestBytes, or
// a response beyond the cap of its kind (torrent_limits.h), fails as invalid
// data without being buffered further.
class TorrentCodec {
 public:
  using Request = TorrentMessage;
  using Response = TorrentMessage;

  asio::awaitable<p2p::IoResult<TorrentMessage>> read_request(p2p::Stream& stream);
  asio::awaitable<p2p::IoResult<TorrentMessage>> read_response(p2p::Stream& stream);
  asio::awaitable<p2p::IoResult<void>> write_request(p2p::Stream& stream, TorrentMessage request);
  asio::awaitable<p2p::IoResult<void>> write_response(p2p::Stream& stream, TorrentMessage response);
};

static_assert(p2p::RequestResponseCodec<TorrentCodec>);

}  // namespace torrent
