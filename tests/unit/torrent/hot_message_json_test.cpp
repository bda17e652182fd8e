/*
 * Checks the fast message reader and writer against the general JSON reader and writer. Each case
 * text goes through read_hot_message, parse_torrent_message_general and parse_torrent_message by
 * way of expect_agreement. That helper demands two things: whatever the fast path takes must come
 * out as the same message the general path gives, and the combined parser must accept, refuse and
 * report errors exactly as the general one does. The writing test compares write_hot_message's
 * output byte for byte with write_torrent_message_general, then reads it back. In these cases the
 * fast path takes only compact PieceData and RequestPiece texts, and every other spelling is left
 * to the general reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

#include "torrent/hash.h"
#include "torrent/hot_message_json.h"
#include "torrent/message_json.h"

namespace {

using M = torrent::TorrentMessage;

// The largest 64-bit unsigned value in decimal, the edge a compact piece index may reach; the
// refused case 18446744073709551616 is one past it.
const std::string kMaxText = "18446744073709551615";

// Joins count copies of value with bare commas, the spelling the compact writer uses: count 3 with
// value 7 gives 7,7,7, and count 0 gives an empty string.
std::string bytes_text(std::size_t count, unsigned value) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(value);
  }
  return text;
}

// Pastes data unchecked into the byte array of a compact PieceData message with info hash h and
// index 5, so cases can vary only the list, malformed lists such as 1,, or -1 included.
std::string piece_text(std::string_view data) {
  return std::string(R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[)") + std::string(data) + "]}}";
}

// Every text is read three ways: the fast reader alone, the general reader
// alone and the combined reader that the codec uses. Whatever the fast reader
// takes, the general reader must take as the same message, and the combined
// reader must accept exactly what the general one accepts.
void expect_agreement(const std::string& text, bool fast_expected, bool accepted_expected) {
  // Only the first 120 characters are traced, since some texts hold a whole piece of bytes.
  SCOPED_TRACE(text.substr(0, 120));
  const auto fast = torrent::read_hot_message(text);
  const auto general = torrent::parse_torrent_message_general(text);
  const auto combined = torrent::parse_torrent_message(text);
  EXPECT_EQ(fast.has_value(), fast_expected);
  EXPECT_EQ(general.has_value(), accepted_expected);
  // An ASSERT returns from the helper, so the checks below never compare a value against an error
  // when the two readers disagree.
  ASSERT_EQ(combined.has_value(), general.has_value());
  if (fast) {
    // A fast result with no general one would make the dereference below invalid, so the helper
    // stops first.
    ASSERT_TRUE(general);
    EXPECT_EQ(*fast, *general);
  }
  if (combined) {
    EXPECT_EQ(*combined, *general);
  } else {
    // Refusals must match in their error text as well, not merely both fail.
    EXPECT_EQ(combined.error(), general.error());
  }
}

TEST(HotMessageJson, ReadsExactlyWhatTheGeneralReaderReads) {
  struct Case {
    std::string text;
    bool fast;      // the fast reader takes it
    bool accepted;  // the general reader takes it
  };
  // The compact spelling, with bytes of one, two and three digits and both bounds 0 and 255.
  const std::string canonical = R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[0,1,9,10,99,100,199,255]}})";
  const std::vector<Case> cases = {
      // The compact forms the writer produces.
      {canonical, true, true},
      {piece_text(""), true, true},
      {piece_text(bytes_text(torrent::TORRENT_PIECE_SIZE, 255)), true, true},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":0}})", true, true},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":)" + kMaxText + "}}", true, true},
      {R"({"RequestPiece":{"info_hash":"","piece_index":7}})", true, true},
      {R"({"PieceData":{"info_hash":"a b~!","piece_index":1,"data":[3]}})", true, true},
      // Other spellings of valid messages: the general reader's.
      {" " + canonical, false, true},
      {canonical + " \n\t\r", false, true},
      {piece_text("1, 2"), false, true},
      {R"({"PieceData" : {"info_hash":"h","piece_index":5,"data":[1]}})", false, true},
      {R"({"PieceData":{"piece_index":5,"info_hash":"h","data":[1]}})", false, true},
      {R"({"PieceData":{"data":[1],"piece_index":5,"info_hash":"h"}})", false, true},
      {R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[1],"x":[1.5]}})", false, true},
      {R"({"PieceData":["h",5,[1,2]]})", false, true},
      {R"({"RequestPiece":["ab",3]})", false, true},
      {R"({"RequestPiece":{"piece_index":3,"info_hash":"ab"}})", false, true},
      {R"({"PieceData":{"info_hash":"a\u0062","piece_index":5,"data":[1]}})", false, true},
      {R"({"PieceData":{"info_hash":"a\/b","piece_index":5,"data":[1]}})", false, true},
      {"{\"PieceData\":{\"info_hash\":\"caf\xc3\xa9\",\"piece_index\":5,\"data\":[1]}}", false, true},
      // Longer than a piece: read, left for the plausibility check to refuse.
      {piece_text(bytes_text(torrent::TORRENT_PIECE_SIZE + 1, 0)), false, true},
      // Refused.
      {R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[1],"data":[2]}})", false, false},
      {R"({"PieceData":{"info_hash":"h","info_hash":"h","piece_index":5,"data":[1]}})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[1]},"RequestPiece":["h",1]})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":5,"data":[1]},"PieceData":["h",5,[1]]})", false, false},
      {piece_text("255.0"), false, false},
      {piece_text("256"), false, false},
      {piece_text("1000"), false, false},
      {piece_text("-1"), false, false},
      {piece_text("-0"), false, false},
      {piece_text("01"), false, false},
      {piece_text("00"), false, false},
      {piece_text("1e2"), false, false},
      {piece_text("\"1\""), false, false},
      {piece_text("null"), false, false},
      {piece_text("1,"), false, false},
      {piece_text(",1"), false, false},
      {piece_text("1,,2"), false, false},
      {piece_text("[1]"), false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":01,"data":[1]}})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":-1,"data":[1]}})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":5.0,"data":[1]}})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":18446744073709551616,"data":[1]}})", false, false},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":99999999999999999999}})", false, false},
      {R"({"PieceData":{"info_hash":"h","piece_index":5}})", false, false},
      {R"({"PieceData":{"info_hash":5,"piece_index":5,"data":[1]}})", false, false},
      {R"({"PieceData":["h",5]})", false, false},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":3,"data":[1]}})", false, true},
      {canonical + "x", false, false},
      {canonical + "}", false, false},
      {canonical + "\0"s, false, false},
      {"{\"PieceData\":{\"info_hash\":\"a\x01\",\"piece_index\":5,\"data\":[1]}}", false, false},
      {"{\"PieceData\":{\"info_hash\":\"a\xff\",\"piece_index\":5,\"data\":[1]}}", false, false},
      {"{\"PieceData\":{\"info_hash\":\"a\0\",\"piece_index\":5,\"data\":[1]}}"s, false, false},
      {R"({"piecedata":{"info_hash":"h","piece_index":5,"data":[1]}})", false, false},
  };
  for (const auto& c : cases) expect_agreement(c.text, c.fast, c.accepted);
  // Every cut of a compact text is refused by both readers.
  for (const std::string& full : {canonical, std::string(R"({"RequestPiece":{"info_hash":"ab","piece_index":12}})")}) {
    // Every proper prefix, from the empty string to all but the last brace, must be refused by
    // every reader, so no truncated compact text is ever taken as a message.
    for (std::size_t cut = 0; cut < full.size(); ++cut) expect_agreement(full.substr(0, cut), false, false);
  }
}

TEST(HotMessageJson, WritesTheGeneralWritersBytes) {
  std::vector<std::uint8_t> every_byte;
  // All 256 byte values, so each decimal width and both bounds are written.
  for (unsigned v = 0; v < 256; ++v) every_byte.push_back(static_cast<std::uint8_t>(v));
  // The messages cover an empty piece, a full piece at the largest index, and info hashes needing
  // escapes or holding bytes that are not valid UTF-8.
  const std::vector<M> messages = {
      M::PieceData{"h", 0, {}},
      M::PieceData{"h", 5, every_byte},
      M::PieceData{std::string(64, 'a'), UINT64_MAX, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE, 7)},
      M::PieceData{"q\"b\\s/\n\x01\x7f", 1, {255}},
      M::PieceData{"caf\xc3\xa9 \xff\xfe", 2, {0}},
      M::RequestPiece{"ab", 0},
      M::RequestPiece{"", UINT64_MAX},
      M::RequestPiece{"\t\"\xc3", 12},
  };
  for (const auto& message : messages) {
    const std::string general = torrent::write_torrent_message_general(message);
    std::string fast;
    ASSERT_TRUE(torrent::write_hot_message(fast, message));
    EXPECT_EQ(fast, general);
    // The public writer must produce the same bytes as both.
    EXPECT_EQ(torrent::write_torrent_message(message), general);
    auto back = torrent::parse_torrent_message(fast);
    ASSERT_TRUE(back) << back.error();
    // A text whose info hash is written lossily reads back as its U+FFFD form.
    EXPECT_EQ(*back, *torrent::parse_torrent_message_general(general));
  }
  std::string untouched = "x";
  // For ListFiles and RequestMetadata the fast writer declines, and the output string keeps its
  // earlier contents.
  EXPECT_FALSE(torrent::write_hot_message(untouched, M::ListFiles{}));
  EXPECT_FALSE(torrent::write_hot_message(untouched, M::RequestMetadata{"h"}));
  EXPECT_EQ(untouched, "x");
}

}  // namespace
