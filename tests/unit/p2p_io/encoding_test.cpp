/*
 * Checks the base58 text codec and the unsigned varint codec against fixed expectations. Base58
 * must encode known byte strings to known text and decode them back, and must refuse text outside
 * its alphabet or text that is too long. Varints must round-trip, and the checker must tell
 * incomplete input from malformed input.
 */
#include <gtest/gtest.h>

#include "p2p/encoding/base58.h"
#include "p2p/encoding/varint.h"

namespace {

TEST(Base58, KnownVectors) {
  struct Case { std::vector<std::uint8_t> bytes; std::string text; };
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0xff, 0xff}, "LUv"},
  };
  // Each vector is checked in both directions, so a case passes only if decoding the expected text
  // gives back the exact bytes, leading zeros included.
  for (const auto& c : cases) {
    EXPECT_EQ(p2p::base58_encode(c.bytes), c.text);
    auto back = p2p::base58_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base58, RejectsForeignCharactersAndHugeInput) {
  // "0", "O", "I" and "l" are outside the base58 alphabet, the 257-character run tests an input
  // length bound, and the last entry holds bytes above 0x7f.
  const std::vector<std::string> bad_inputs{"0", "O", "I", "l", "abc+", std::string(257, '2'), "\xc3\xa9"};
  for (const auto& bad : bad_inputs) {
    EXPECT_FALSE(p2p::base58_decode(bad)) << bad;
  }
}

TEST(Varint, RoundTripAndLimits) {
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    auto enc = p2p::encode_uvarint(v);
    auto dec = p2p::decode_uvarint(enc);
    ASSERT_TRUE(dec) << v;
    EXPECT_EQ(dec->value, v);
    EXPECT_EQ(dec->length, enc.size());
  }
  // Both bytes have the continuation bit set, so the answer is that more input is needed rather
  // than an error.
  const std::vector<std::uint8_t> incomplete{0x80, 0x80};
  EXPECT_EQ(p2p::check_uvarint(incomplete), p2p::VarintStatus::NeedMore);
  // 0x80 0x00 spells zero in two bytes, which the check refuses as non-minimal.
  const std::vector<std::uint8_t> non_minimal{0x80, 0x00};
  EXPECT_EQ(p2p::check_uvarint(non_minimal), p2p::VarintStatus::Invalid);
  // Ten bytes all with the continuation bit set run past the longest encoding accepted, so this is
  // Invalid, not NeedMore.
  const std::vector<std::uint8_t> too_long(10, 0xff);
  EXPECT_EQ(p2p::check_uvarint(too_long), p2p::VarintStatus::Invalid);
}

}  // namespace
