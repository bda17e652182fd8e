#pragma once

// The byte-stream abstraction every protocol of the stack and every codec of the
// programs is written against. A QUIC stream implements it; so does the
// in-memory pipe that unit tests use.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

// Kinds of stream failure, modelled on the usual I/O error kinds so that codecs
// can report "invalid data" or "write zero" precisely.
enum class IoErrorKind {
  InvalidData,      // the bytes read do not form a valid message
  WriteZero,        // a write accepted no bytes while bytes remained
  UnexpectedEof,    // the stream ended in the middle of a message
  ConnectionReset,  // the peer reset the stream or the connection went away
  TimedOut,
  BrokenPipe,       // writing after our writing half was closed
  Other,
};

std::string_view to_string(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;  // the inner error's text; may be empty

  static IoError invalid_data(std::string msg) { return {IoErrorKind::InvalidData, std::move(msg)}; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// One bidirectional byte stream. Implementations are safe to use from any
// thread of the runtime, but one stream carries at most one read and one write
// in flight at a time.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buf.size() bytes. 0 means end of stream: the peer closed its
  // writing half. Never returns 0 for a non-empty buffer otherwise.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Writes a prefix of buf and returns its length. 0 means the stream accepts
  // no more bytes.
  virtual asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) = 0;

  // Closes our writing half once every written byte is handed over; the peer
  // then reads end of stream.
  virtual asio::awaitable<IoResult<void>> close_write() = 0;

  // Abandons the stream in both directions at once.
  virtual void reset() = 0;
};

}  // namespace p2p

template <>
struct fmt::formatter<p2p::IoErrorKind> : fmt::formatter<std::string_view> {
  auto format(p2p::IoErrorKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::to_string(k), ctx);
  }
};

template <>
struct fmt::formatter<p2p::IoError> : fmt::formatter<std::string_view> {
  auto format(const p2p::IoError& e, fmt::format_context& ctx) const {
    if (e.message.empty()) return fmt::format_to(ctx.out(), "{}", e.kind);
    return fmt::format_to(ctx.out(), "{}: {}", e.kind, e.message);
  }
};
