#include "p2p/io/stream_io.h"

#include <algorithm>

namespace p2p {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::UnexpectedEof: return "unexpected end of stream";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

asio::awaitable<IoResult<void>> write_all(Stream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write_some(bytes);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_to_end(Stream& stream, std::size_t max_bytes) {
  // Pieces of fixed capacity, joined once at the end: one buffer grown by
  // doubling would hold up to twice what the sender sent, memory nobody
  // accounts for while a node reads many streams at once. Small ones first:
  // most messages are small.
  constexpr std::size_t kFirstPiece = 16 * 1024;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t total = 0;
  for (;;) {
    if (total > max_bytes) {
      co_return std::unexpected(IoError::invalid_data(
          fmt::format("message exceeds the limit of {} bytes", max_bytes)));
    }
    // At most one byte past the limit, so an oversized message is caught
    // without buffering it.
    const std::size_t left = max_bytes + 1 - total;
    if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
      pieces.emplace_back().reserve(std::min(pieces.size() == 1 ? kFirstPiece : kPiece, left));
    }
    auto& piece = pieces.back();
    const std::size_t old = piece.size();
    const std::size_t want = std::min(piece.capacity() - old, left);
    piece.resize(old + want);  // within its capacity: nothing moves
    auto n = co_await stream.read_some(std::span<std::uint8_t>(piece.data() + old, want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    piece.resize(old + *n);
    total += *n;
    if (*n == 0) break;
  }
  if (pieces.size() == 1) co_return std::move(pieces.front());
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (auto& piece : pieces) {
    out.insert(out.end(), piece.begin(), piece.end());
    std::vector<std::uint8_t>().swap(piece);
  }
  co_return out;
}

asio::awaitable<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "stream ended early"});
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace p2p
