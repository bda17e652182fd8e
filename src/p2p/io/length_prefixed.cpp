/*
 * Reads and writes varint-framed messages on a Stream. The reader pulls the prefix one byte at a
 * time, so it never takes bytes that belong to the message or to the next frame.
 */
#include "p2p/io/length_prefixed.h"

#include "p2p/encoding/varint.h"
#include "p2p/io/stream_io.h"

namespace p2p {

asio::awaitable<IoResult<std::optional<std::vector<std::uint8_t>>>> read_length_prefixed(Stream& stream,
                                                                                       std::size_t max_bytes) {
  std::vector<std::uint8_t> prefix;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (prefix.empty()) co_return std::nullopt;
      co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "stream ended inside a length prefix"});
    }
    prefix.push_back(byte);
    // check_uvarint reports the prefix as incomplete, complete or invalid after each byte; for
    // example, the two bytes 0xAC 0x02 complete a length of 300.
    const auto status = check_uvarint(prefix);
    if (status == VarintStatus::Invalid) co_return std::unexpected(IoError::invalid_data("invalid length prefix"));
    if (status == VarintStatus::Complete) break;
  }
  const auto length = decode_uvarint(prefix);
  if (!length) co_return std::unexpected(IoError::invalid_data("invalid length prefix"));
  if (length->value > max_bytes) {
    co_return std::unexpected(IoError::invalid_data(
        fmt::format("message of {} bytes exceeds the limit of {} bytes", length->value, max_bytes)));
  }
  // A zero length gives an empty message, which stays distinct from the nullopt of a clean end.
  std::vector<std::uint8_t> message(static_cast<std::size_t>(length->value));
  if (auto r = co_await read_exact(stream, message); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::optional<std::vector<std::uint8_t>>(std::move(message));
}

asio::awaitable<IoResult<void>> write_length_prefixed(Stream& stream, std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> frame;
  // Ten extra bytes is the longest a 64-bit uvarint can be; the prefix and the body go out in one
  // write_all.
  frame.reserve(message.size() + 10);
  append_uvarint(frame, message.size());
  frame.insert(frame.end(), message.begin(), message.end());
  co_return co_await write_all(stream, frame);
}

}  // namespace p2p
