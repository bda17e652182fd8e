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
  std::vector<std::uint8_t> out;
  std::size_t chunk = 16 * 1024;
  for (;;) {
    if (out.size() > max_bytes) {
      co_return std::unexpected(IoError::invalid_data(
          fmt::format("message exceeds the limit of {} bytes", max_bytes)));
    }
    const std::size_t old = out.size();
    // Read at most one byte past the limit so an oversized message is caught
    // without buffering it.
    const std::size_t want = std::min(chunk, max_bytes + 1 - old);
    out.resize(old + want);
    auto n = co_await stream.read_some(std::span<std::uint8_t>(out.data() + old, want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    out.resize(old + *n);
    if (*n == 0) co_return out;
    // Small steps: the part of the buffer not yet filled is memory the
    // sender has not paid for, and a node may read many streams at once.
    if (chunk < 64 * 1024) chunk *= 2;
  }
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
