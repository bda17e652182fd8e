// The fast reader and writer of piece requests and pieces against the
// general ones, on any bytes: a text the fast reader takes must read as the
// same message through the general reader, the codec's reader must accept
// exactly what the general one accepts, and both writers must give the same
// bytes, also for a piece made from the input itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torrent/hot_message_json.h"
#include "torrent/message_json.h"

namespace {

void same_writing(const torrent::TorrentMessage& message) {
  std::string fast;
  if (!torrent::write_hot_message(fast, message)) return;
  if (fast != torrent::write_torrent_message_general(message)) std::abort();
  const auto back = torrent::read_hot_message(fast);
  const auto general = torrent::parse_torrent_message_general(fast);
  if (!general || (back && *back != *general)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = torrent::read_hot_message(text);
  const auto general = torrent::parse_torrent_message_general(text);
  const auto combined = torrent::parse_torrent_message(text);
  if (fast && (!general || *fast != *general)) std::abort();
  if (combined.has_value() != general.has_value()) std::abort();
  if (combined && *combined != *general) std::abort();
  if (general) same_writing(*general);

  // The input's first bytes as an info hash, the rest as piece data.
  const std::size_t cut = size == 0 ? 0 : data[0] % 16;
  const std::size_t hash_end = std::min(size, 1 + cut);
  const std::string hash(text.substr(size == 0 ? 0 : 1, hash_end - std::min<std::size_t>(size, 1)));
  torrent::TorrentMessage::PieceData piece{hash, size, {data + hash_end, data + size}};
  same_writing(piece);
  same_writing(torrent::TorrentMessage::RequestPiece{hash, size});
  return 0;
}
