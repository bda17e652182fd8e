/*
 * Tests the multistream line framing. encode_line writes a varint length that counts the text plus
 * its trailing newline, then the text, then the newline, and LineDecoder reads such lines back
 * piece by piece. The decoder says through wanted() how many bytes it can take next, and feed()
 * reports how many it consumed and any finished line. That way a caller never hands it bytes that
 * belong to whatever follows.
 */
#include <gtest/gtest.h>

#include "p2p/multistream/line_codec.h"

namespace {

using p2p::multistream::LineDecoder;
using p2p::multistream::LineError;

// Feeds `bytes` in the pieces the decoder asks for; returns the lines seen and
// the error that stopped decoding, if any.
struct Decoded {
  std::vector<std::string> lines;
  std::optional<LineError> error;
  // Bytes the decoder accepted, summed from feed's reports.
  std::size_t consumed = 0;
};

// Each loop step offers at most wanted() bytes, clipped to what remains; decoding stops at the
// first error or once every byte is consumed, so a line left half-fed yields neither a line nor an
// error.
Decoded decode_all(std::span<const std::uint8_t> bytes, std::size_t max = p2p::multistream::kMaxLineBytes) {
  LineDecoder decoder(max);
  Decoded out;
  while (out.consumed < bytes.size()) {
    const auto piece = bytes.subspan(out.consumed, std::min(decoder.wanted(), bytes.size() - out.consumed));
    auto progress = decoder.feed(piece);
    if (!progress) {
      out.error = progress.error();
      break;
    }
    out.consumed += progress->consumed;
    if (progress->line) out.lines.push_back(*progress->line);
  }
  return out;
}

TEST(LineCodec, EncodesWithLengthAndNewline) {
  const auto bytes = p2p::multistream::encode_line("/multistream/1.0.0");
  // "/multistream/1.0.0" is 18 characters; the newline makes the length 19, and the single length
  // byte brings the total to 20.
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 19);
  EXPECT_EQ(bytes.back(), '\n');
  const std::string long_line(200, 'x');
  const auto long_bytes = p2p::multistream::encode_line(long_line);
  EXPECT_EQ(long_bytes[0], 0xc9);  // 201 as a two-byte varint
  EXPECT_EQ(long_bytes[1], 0x01);
}

TEST(LineCodec, DecodesBackToBackMessagesWithoutReadingAhead) {
  std::vector<std::uint8_t> bytes;
  const std::string long_line(500, 'p');
  for (std::string_view line : {std::string_view("/multistream/1.0.0"), std::string_view("na"), std::string_view(long_line)}) {
    p2p::multistream::append_line(bytes, line);
  }
  // Feeding exactly what wanted() returns is what must leave this byte unread after the third
  // line.
  bytes.push_back(0xAA);  // the first byte of the protocol that follows
  LineDecoder decoder;
  std::size_t at = 0;
  std::vector<std::string> lines;
  while (lines.size() < 3) {
    auto progress = decoder.feed(std::span(bytes).subspan(at, decoder.wanted()));
    ASSERT_TRUE(progress);
    at += progress->consumed;
    if (progress->line) lines.push_back(*progress->line);
  }
  // at stops one short of the end, on the byte that follows the third line.
  EXPECT_EQ(at, bytes.size() - 1);
  EXPECT_EQ(lines[1], "na");
  EXPECT_EQ(lines[2].size(), 500u);
}

TEST(LineCodec, RefusesMalformedMessages) {
  struct Case { std::string_view name; std::vector<std::uint8_t> bytes; LineError error; };
  const Case cases[] = {
      {"zero length", {0x00}, LineError::Empty},
      {"overlong varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, LineError::BadLength},
      {"non-minimal varint", {0x83, 0x00}, LineError::BadLength},
      {"over the bound, refused before the body", {0x81, 0x08}, LineError::TooLong},
      {"no newline", {0x02, 'n', 'a'}, LineError::MissingNewline},
      {"newline inside", {0x04, 'n', '\n', 'a', '\n'}, LineError::EmbeddedNewline},
  };
  // Each malformed input must end in an error of its kind: 0x83 0x00 spells 3 with a needless zero
  // byte, 0x81 0x08 announces 1025 bytes and is refused from the length alone, and the last case
  // has a newline before its final byte.
  for (const auto& c : cases) {
    auto d = decode_all(c.bytes);
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(*d.error, c.error) << c.name;
  }
  // "abcdef" plus its newline announces 7 bytes, above the bound of 4 passed here.
  auto custom_bound = decode_all(p2p::multistream::encode_line("abcdef"), 4);
  EXPECT_EQ(custom_bound.error, LineError::TooLong);
}

}  // namespace
