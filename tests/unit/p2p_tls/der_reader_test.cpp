/*
 * Exercises p2p::der::read_element, which takes one DER element off the front of a byte span.
 * Well-formed short- and long-form definite lengths are accepted and consume exactly that element.
 * Indefinite, non-minimal, truncated, oversized and high-tag-number headers are refused, and a
 * refusal leaves the span as it was. An optional expected tag is also checked without consuming on
 * mismatch.
 */
#include <gtest/gtest.h>

#include "p2p/tls/der_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DerReader, ReadsDefiniteLengthsInTheirShortestForm) {
  // 0x81 says one length byte follows, and 0x80 (128) is the smallest length that needs the long
  // form, so this is its shortest legal encoding.
  Bytes long_form{0x04, 0x81, 0x80};
  long_form.resize(3 + 0x80, 0xab);
  long_form.push_back(0x05);  // a following element stays unread
  long_form.push_back(0x00);
  struct Case { std::string_view name; Bytes input; std::size_t content_size; std::size_t rest; };
  const Case good[] = {
      {"short form", {0x30, 0x03, 0x02, 0x01, 0x05}, 3, 0},
      {"empty content", {0x05, 0x00, 0xff}, 0, 1},
      {"long form", long_form, 0x80, 2},
  };
  for (const auto& c : good) {
    std::span<const std::uint8_t> in(c.input);
    auto e = p2p::der::read_element(in);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->tag, c.input[0]);
    EXPECT_EQ(e->content.size(), c.content_size) << c.name;
    // The span is advanced past the element only, so what remains is exactly the trailing bytes.
    EXPECT_EQ(in.size(), c.rest) << c.name;
  }
  // The bad cases cover these encodings: 0x81 0x05 spells a length of 5 that fits the short form;
  // 0x82 0x00 0x80 has a leading zero; 0x85 asks for five length bytes; 0x1f is the
  // high-tag-number form.
  const std::pair<std::string_view, Bytes> bad[] = {
      {"empty", {}},
      {"tag only", {0x30}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"long form for a short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}},
      {"leading zero length byte", {0x04, 0x82, 0x00, 0x80}},
      {"length past the end", {0x04, 0x05, 1, 2}},
      {"five length bytes", {0x04, 0x85, 1, 0, 0, 0, 0}},
      {"high tag number", {0x1f, 0x81, 0x01, 0x00}},
  };
  for (const auto& [name, input] : bad) {
    std::span<const std::uint8_t> in(input);
    EXPECT_FALSE(p2p::der::read_element(in)) << name;
    // A failed read must not move the span.
    EXPECT_EQ(in.size(), input.size()) << name;
  }
  Bytes seq{0x30, 0x00};
  std::span<const std::uint8_t> in(seq);
  // A tag mismatch is refused like a malformed element and consumes nothing, so the same span can
  // then be read with the right tag.
  EXPECT_FALSE(p2p::der::read_element(in, p2p::der::kOctetString));
  EXPECT_EQ(in.size(), 2u);
  EXPECT_TRUE(p2p::der::read_element(in, p2p::der::kSequence));
  EXPECT_TRUE(in.empty());
}

}  // namespace
