#pragma once

// The framing of multistream-select: every message is an unsigned varint
// length, then that many bytes ending in "\n". Pure code, so the decoder can be
// fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace p2p::multistream {

// Protocol ids are short paths; a message longer than this (its "\n"
// included) is refused before any of it is buffered.
inline constexpr std::size_t kMaxLineBytes = 1024;

enum class LineError {
  BadLength,        // the length varint is malformed or overlong
  Empty,            // a zero length
  TooLong,          // longer than the decoder's bound
  MissingNewline,   // the message does not end in "\n"
  EmbeddedNewline,  // a "\n" before the end
};

std::string_view to_string(LineError error);

// One message carrying `line` (which must not itself hold "\n").
std::vector<std::uint8_t> encode_line(std::string_view line);
void append_line(std::vector<std::uint8_t>& out, std::string_view line);

// Decodes one message at a time from bytes handed over in pieces. It asks for
// no more bytes than the current message still needs, so a reader driving it
// never consumes the first bytes of the protocol that follows negotiation.
class LineDecoder {
 public:
  explicit LineDecoder(std::size_t max_line_bytes = kMaxLineBytes) : max_line_bytes_(max_line_bytes) {}

  // How many bytes feed() takes next (at least 1).
  std::size_t wanted() const;

  // Takes at most wanted() bytes (extra bytes are an error of the caller and
  // are not consumed: the returned count says how many were). Yields the line
  // without its "\n" once a message is complete; the decoder then starts on
  // the next message. After an error the decoder must not be fed again.
  struct Progress {
    std::size_t consumed = 0;
    std::optional<std::string> line;
  };
  std::expected<Progress, LineError> feed(std::span<const std::uint8_t> bytes);

 private:
  std::size_t max_line_bytes_;
  std::vector<std::uint8_t> length_bytes_;
  std::optional<std::size_t> length_;  // set once the varint is complete
  std::string payload_;
};

}  // namespace p2p::multistream

template <>
struct fmt::formatter<p2p::multistream::LineError> : fmt::formatter<std::string_view> {
  auto format(p2p::multistream::LineError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::multistream::to_string(e), ctx);
  }
};
