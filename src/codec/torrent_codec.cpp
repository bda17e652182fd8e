#include "codec/torrent_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "p2p/io/stream_io.h"
#include "torrent/limits.h"
#include "torrent/message_json.h"

namespace torrent {
namespace {

using p2p::IoError;
using p2p::IoResult;

// Reads to end of stream while the text stays within the cap that its own
// beginning selects, reading at most one byte past that cap.
template <class CapOf>
asio::awaitable<IoResult<std::string>> read_capped(p2p::Stream& stream, CapOf cap_of) {
  std::string text;
  std::size_t chunk = 16 * 1024;
  for (;;) {
    const std::size_t cap = cap_of(std::string_view(text));
    if (text.size() > cap) {
      co_return std::unexpected(IoError::invalid_data(fmt::format("message exceeds the limit of {} bytes", cap)));
    }
    const std::size_t old = text.size();
    const std::size_t want = std::min(chunk, cap + 1 - old);
    text.resize(old + want);
    auto n =
        co_await stream.read_some(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + old, want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    text.resize(old + *n);
    if (*n == 0) co_return text;
    if (chunk < 1024 * 1024) chunk *= 2;
  }
}

template <class CapOf>
asio::awaitable<IoResult<TorrentMessage>> read_message(p2p::Stream& stream, CapOf cap_of) {
  auto text = co_await read_capped(stream, cap_of);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto message = decode_torrent_message(*text);
  if (!message) co_return std::unexpected(IoError::invalid_data(std::move(message.error())));
  co_return std::move(*message);
}

// Takes the message by value: the callers return this coroutine unstarted, so
// nothing it uses may live in their frames.
asio::awaitable<IoResult<void>> write_message(p2p::Stream& stream, TorrentMessage message) {
  const std::string text = write_torrent_message(message);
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
