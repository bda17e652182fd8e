#include "codec/torrent_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "codec/text_buffers.h"
#include "p2p/io/stream_io.h"
#include "torrent/hot_message_json.h"
#include "torrent/limits.h"
#include "torrent/message_json.h"

namespace torrent {
namespace {

using p2p::IoError;
using p2p::IoResult;

// Reads to end of stream while the text stays within the cap that its own
// beginning selects, reading at most one byte past that cap, and decodes it.
// The text goes into a reused buffer, grown only for a message larger than
// any piece.
template <class CapOf>
asio::awaitable<IoResult<TorrentMessage>> read_message(p2p::Stream& stream, CapOf cap_of) {
  PooledText buffer;
  std::string& text = buffer.text();
  text.resize(text.capacity());  // written only by the reads below
  std::size_t used = 0;
  for (;;) {
    const std::size_t cap = cap_of(std::string_view(text.data(), used));
    if (used > cap) {
      co_return std::unexpected(IoError::invalid_data(fmt::format("message exceeds the limit of {} bytes", cap)));
    }
    if (used == text.size()) text.resize(std::min(std::max(2 * text.size(), kPooledTextBytes), cap + 1));
    const std::size_t want = std::min(text.size() - used, cap + 1 - used);
    auto n = co_await stream.read_some(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + used, want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  auto message = decode_torrent_message(std::string_view(text.data(), used));
  if (!message) co_return std::unexpected(IoError::invalid_data(std::move(message.error())));
  co_return std::move(*message);
}

// Takes the message by value: the callers return this coroutine unstarted, so
// nothing it uses may live in their frames.
asio::awaitable<IoResult<void>> write_message(p2p::Stream& stream, TorrentMessage message) {
  PooledText buffer;
  std::string& text = buffer.text();
  text.clear();
  if (!write_hot_message(text, message)) text = write_torrent_message(message);
  co_return co_await p2p::write_all(
      stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

asio::awaitable<IoResult<TorrentMessage>> TorrentCodec::read_request(p2p::Stream& stream) {
  return read_message(stream, [](std::string_view) { return kMaxTorrentRequestBytes; });
}

asio::awaitable<IoResult<TorrentMessage>> TorrentCodec::read_response(p2p::Stream& stream) {
  // Until the text outgrows the piece cap, its prefix need not be inspected.
  return read_message(stream, [](std::string_view text) {
    return text.size() <= kMaxPieceMessageBytes ? kMaxPieceMessageBytes : torrent_response_cap(text);
  });
}

asio::awaitable<IoResult<void>> TorrentCodec::write_request(p2p::Stream& stream, TorrentMessage request) {
  return write_message(stream, std::move(request));
}

asio::awaitable<IoResult<void>> TorrentCodec::write_response(p2p::Stream& stream, TorrentMessage response) {
  return write_message(stream, std::move(response));
}

}  // namespace torrent
