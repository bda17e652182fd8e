#pragma once

// The codec of "/torrent/1.0": the whole stream is one JSON text, no length
// prefix; the writer's close of its half ends the message.

#include <asio/awaitable.hpp>

#include "p2p/request_response/codec.h"
#include "p2p/io/stream.h"
#include "torrent/message.h"

namespace torrent {

inline constexpr std::string_view kTorrentProtocol = "/torrent/1.0";

// Reads are bounded: a request beyond kMaxTorrentRequestBytes, or a response
// beyond the cap of its kind (limits.h), fails as invalid data without being
// buffered further; so does a response larger than a piece while such
// answers already hold kLargeAnswersBytes.
class TorrentCodec {
 public:
  using Request = TorrentMessage;
  using Response = TorrentMessage;

  TorrentCodec() = default;
  // The codec of a downloader: a `Metadata` answer is read with its piece
  // hashes as digests (metadata_reader.h), its text held in pages given
  // back as soon as it is read.
  static TorrentCodec for_downloads() {
    TorrentCodec codec;
    codec.compact_metadata_ = true;
    return codec;
  }

  asio::awaitable<p2p::IoResult<TorrentMessage>> read_request(p2p::Stream& stream);
  asio::awaitable<p2p::IoResult<TorrentMessage>> read_response(p2p::Stream& stream);
  asio::awaitable<p2p::IoResult<void>> write_request(p2p::Stream& stream, TorrentMessage request);
  asio::awaitable<p2p::IoResult<void>> write_response(p2p::Stream& stream, TorrentMessage response);

 private:
  bool compact_metadata_ = false;
};

static_assert(p2p::RequestResponseCodec<TorrentCodec>);

}  // namespace torrent
