/*
 * Reads and writes multistream-select messages on a Stream using the line codec, and checks local
 * protocol ids before they are sent. read_line feeds a fresh LineDecoder exactly the bytes it asks
 * for, so nothing after the message is taken from the stream.
 */
#include "p2p/multistream/line_io.h"

#include <array>

#include "p2p/multistream/line_codec.h"
#include "p2p/io/stream_io.h"

namespace p2p::multistream {

asio::awaitable<std::expected<std::string, MultistreamError>> read_line(Stream& stream) {
  LineDecoder decoder;
  // wanted() is 1 for a varint byte and at most the default bound kMaxLineBytes for a payload, so
  // every read fits this buffer.
  std::array<std::uint8_t, kMaxLineBytes> buf{};
  for (;;) {
    const auto want = decoder.wanted();
    auto read = co_await read_exact(stream, std::span(buf).first(want));
    if (!read) co_return std::unexpected(MultistreamError{MultistreamErrorKind::Io, fmt::format("{}", read.error())});
    // read_exact filled all want bytes, and feed takes at most wanted(), so every byte read is
    // consumed.
    auto progress = decoder.feed(std::span(buf).first(want));
    if (!progress) {
      co_return std::unexpected(MultistreamError{MultistreamErrorKind::Malformed, std::string(to_string(progress.error()))});
    }
    if (progress->line) co_return std::move(*progress->line);
  }
}

asio::awaitable<std::expected<void, MultistreamError>> write_lines(Stream& stream,
                                                                  std::span<const std::string_view> lines) {
  std::vector<std::uint8_t> bytes;
  // All messages go into one buffer and one write_all call.
  for (auto line : lines) append_line(bytes, line);
  auto written = co_await write_all(stream, bytes);
  if (!written) co_return std::unexpected(MultistreamError{MultistreamErrorKind::Io, fmt::format("{}", written.error())});
  co_return std::expected<void, MultistreamError>{};
}

std::string printable(std::string_view text) {
  constexpr std::size_t kShown = 80;
  // Only the first 80 characters are quoted and escaped. A trailing "..." marks that more
  // followed.
  return fmt::format("{:?}{}", text.substr(0, kShown), text.size() > kShown ? "..." : "");
}

bool valid_protocol_id(std::string_view id) {
  // Strictly less than kMaxLineBytes because the newline adds a byte: a 1023-byte id makes a
  // 1024-byte message, the most the decoder accepts.
  return !id.empty() && id.size() < kMaxLineBytes && id.find('\n') == std::string_view::npos;
}

}  // namespace p2p::multistream
