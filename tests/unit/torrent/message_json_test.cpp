/*
 * Tests the public message codec. decode_torrent_message is checked for which JSON forms of each
 * TorrentMessage variant it accepts and which it refuses, with what error text.
 * write_torrent_message is checked for the exact compact text it writes, and torrent_response_cap
 * for the byte limit it picks from a text's leading variant key. Decoding is parsing followed by a
 * plausibility check, so parse_torrent_message may take a text whose sizes cannot describe a file,
 * and decode_torrent_message then refuses it. Written texts are decoded again to confirm the round
 * trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/limits.h"
#include "torrent/message_json.h"

namespace {

using namespace torrent;
using M = torrent::TorrentMessage;

// The largest 64-bit unsigned value in decimal, paired with UINT64_MAX in the cases below.
const std::string kMax = "18446744073709551615";

// Metadata for a one-byte file in a single piece, with one piece hash and no announce entries;
// WrittenForms shows TORRENT_PIECE_SIZE written as 65536, and the fields in the order info_hash,
// filename, file_size, piece_size, pieces, announce.
torrent::TorrentMetadata one_piece_metadata() { return {"h", "f.gguf", 1, torrent::TORRENT_PIECE_SIZE, {"p0"}, {}}; }

TEST(TorrentMessageJson, AcceptedForms) {
  struct Case {
    std::string text;
    torrent::TorrentMessage expected;
  };
  const Case cases[] = {
      {R"("ListFiles")", M::ListFiles{}},
      {R"({"ListFiles":null})", M::ListFiles{}},
      {" \t\r\n\"ListFiles\" \n\t\r", M::ListFiles{}},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":3}})", M::RequestPiece{"ab", 3}},
      {R"({"RequestPiece":["ab",3]})", M::RequestPiece{"ab", 3}},
      {R"({"RequestPiece":{"piece_index":3,"info_hash":"ab"}})", M::RequestPiece{"ab", 3}},
      {R"({"RequestPiece":{"x":[{"y":1}],"info_hash":"ab","piece_index":3,"z":null}})", M::RequestPiece{"ab", 3}},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":)" + kMax + "}}", M::RequestPiece{"ab", UINT64_MAX}},
      {R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[0,1,255]}})", M::PieceData{"h", 0, {0, 1, 255}}},
      {R"({"PieceData":["h",7,[]]})", M::PieceData{"h", 7, {}}},
      {R"({"RequestMetadata":{"info_hash":"h"}})", M::RequestMetadata{"h"}},
      {R"({"RequestMetadata":["h"]})", M::RequestMetadata{"h"}},
      {R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f.gguf","file_size":1,"piece_size":65536,)"
       R"("pieces":["p0"],"announce":[]}}})",
       M::Metadata{one_piece_metadata()}},
      {R"({"Metadata":[["h","f.gguf",1,65536,["p0"],[]]]})", M::Metadata{one_piece_metadata()}},
      {R"({"FileList":{"files":[]}})", M::FileList{}},
      {R"({"FileList":{"files":[{"size":2,"filename":"a","info_hash":"h"},["i","b",3]]}})",
       M::FileList{{{"h", "a", 2}, {"i", "b", 3}}}},
      {R"({"FileList":[[["i","caf\u00e9",3]]]})", M::FileList{{{"i", "caf\xc3\xa9", 3}}}},
  };
  for (const auto& c : cases) {
    auto parsed = torrent::decode_torrent_message(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TorrentMessageJson, RejectedForms) {
  struct Case {
    std::string text;
    std::string mentions;
  };
  // The refusals include wrong shapes for a variant, duplicate keys or variants, numbers outside
  // the field's type, signed, fractional or exponent numbers, trailing text, form feed as
  // whitespace, bare scalars and strings that are not valid UTF-8.
  const Case cases[] = {
      {"", ""},
      {R"("RequestMetadata")", "unit variant"},
      {R"("listfiles")",
       "unknown variant `listfiles`, expected one of `RequestPiece`, `PieceData`, `RequestMetadata`, `Metadata`, "
       "`ListFiles` or `FileList`"},
      {R"({"Unknown":{}})", "unknown variant `Unknown`"},
      {R"({"ListFiles":{}})", ""},
      {R"({"ListFiles":[]})", ""},
      {R"({"ListFiles":0})", ""},
      {R"({})", ""},
      {R"({"RequestPiece":["ab"]})", "struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":["ab",1,2]})", "struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":"ab"})", "struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":1},"RequestMetadata":{"info_hash":"ab"}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":1},"RequestPiece":{"info_hash":"ab","piece_index":1}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab"}})", "piece_index"},
      {R"({"RequestPiece":{"piece_index":1}})", "info_hash"},
      {R"({"RequestPiece":{"info_hash":"a","info_hash":"b","piece_index":1}})", "info_hash"},
      {R"({"RequestPiece":{"info_hash":1,"piece_index":1}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":-1}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":1.0}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":1e0}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":"1"}})", ""},
      {R"({"RequestPiece":{"info_hash":"ab","piece_index":18446744073709551616}})", ""},
      {R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[256]}})", ""},
      {R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[-1]}})", ""},
      {R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[1.0]}})", ""},
      {R"({"PieceData":{"info_hash":"h","piece_index":0,"data":"AAEC"}})", ""},
      {R"({"PieceData":["h",0]})", "struct variant TorrentMessage::PieceData"},
      {R"({"RequestMetadata":[]})", "struct variant TorrentMessage::RequestMetadata"},
      {R"({"Metadata":[]})", "struct variant TorrentMessage::Metadata"},
      {R"({"Metadata":{"metadata":["h","f",1,65536,["p0"]]}})", "struct TorrentMetadata"},
      {R"({"Metadata":{"metadata":"h"}})", "struct TorrentMetadata"},
      {R"({"Metadata":{"metadata":["h","f",1,65536,[1],[]]}})", ""},
      {R"({"FileList":{"files":{}}})", ""},
      {R"({"FileList":{"files":[["h","a"]]}})", "struct TorrentFileInfo"},
      {R"({"FileList":[]})", "struct variant TorrentMessage::FileList"},
      {R"("ListFiles"x)", ""},
      {R"("ListFiles" "ListFiles")", ""},
      {"\"ListFiles\"\f", ""},
      {"1", ""},
      {"[]", ""},
      {"true", ""},
      {"false", ""},
      {"null", ""},
      {"{\"RequestMetadata\":{\"info_hash\":\"\xff\"}}", ""},
  };
  for (const auto& c : cases) {
    auto parsed = torrent::decode_torrent_message(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // An empty mention only requires a refusal, since searching for an empty string always finds
    // it at position 0.
    EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << c.text << ": " << parsed.error();
  }
}

TEST(TorrentMessageJson, RefusesNumbersThatCannotDescribeAFile) {
  struct Case {
    std::string name;
    torrent::TorrentMessage message;
    bool plausible;
  };
  // Builds a Metadata message from a file size, a piece size and a count of placeholder piece
  // hashes.
  const auto metadata = [](std::uint64_t size, std::uint64_t piece_size, std::size_t pieces) {
    return M::Metadata{{"h", "f", size, piece_size, std::vector<std::string>(pieces, "p"), {}}};
  };
  // Piece counts must equal the file size divided by the piece size, rounded up: 65537 bytes at
  // 65536 per piece need 2 pieces, so 1 is too few, and 0 bytes need 0 pieces. A piece size other
  // than TORRENT_PIECE_SIZE, a file over kMaxTorrentFileSize and piece data longer than one piece
  // are all refused.
  const Case cases[] = {
      {"empty file", metadata(0, torrent::TORRENT_PIECE_SIZE, 0), true},
      {"one byte", metadata(1, torrent::TORRENT_PIECE_SIZE, 1), true},
      {"one piece", metadata(65536, torrent::TORRENT_PIECE_SIZE, 1), true},
      {"two pieces", metadata(65537, torrent::TORRENT_PIECE_SIZE, 2), true},
      {"too few pieces", metadata(65537, torrent::TORRENT_PIECE_SIZE, 1), false},
      {"too many pieces", metadata(1, torrent::TORRENT_PIECE_SIZE, 2), false},
      {"pieces for an empty file", metadata(0, torrent::TORRENT_PIECE_SIZE, 1), false},
      {"other piece size", metadata(1024, 1024, 1), false},
      {"zero piece size", metadata(0, 0, 0), false},
      {"file too large", metadata(torrent::kMaxTorrentFileSize + 1, torrent::TORRENT_PIECE_SIZE, 0), false},
      {"full piece", M::PieceData{"h", 0, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE)}, true},
      {"oversized piece", M::PieceData{"h", 0, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE + 1)}, false},
  };
  for (const auto& c : cases) {
    const std::string text = torrent::write_torrent_message(c.message);
    // Parsing must succeed, so a refusal from decode can only come from the plausibility check.
    ASSERT_TRUE(torrent::parse_torrent_message(text)) << c.name;
    EXPECT_EQ(torrent::decode_torrent_message(text).has_value(), c.plausible) << c.name;
  }
}

TEST(TorrentMessageJson, WrittenForms) {
  struct Case {
    torrent::TorrentMessage message;
    std::string text;
  };
  const Case cases[] = {
      {M::ListFiles{}, R"("ListFiles")"},
      {M::RequestPiece{"ab", 3}, R"({"RequestPiece":{"info_hash":"ab","piece_index":3}})"},
      {M::RequestPiece{"ab", UINT64_MAX}, R"({"RequestPiece":{"info_hash":"ab","piece_index":)" + kMax + "}}"},
      {M::PieceData{"h", 0, {}}, R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[]}})"},
      {M::PieceData{"h", 2, {0, 1, 255}}, R"({"PieceData":{"info_hash":"h","piece_index":2,"data":[0,1,255]}})"},
      {M::RequestMetadata{"h"}, R"({"RequestMetadata":{"info_hash":"h"}})"},
      {M::Metadata{one_piece_metadata()},
       R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f.gguf","file_size":1,"piece_size":65536,)"
       R"("pieces":["p0"],"announce":[]}}})"},
      {M::FileList{{{"h", "a\"b\\c\n", 2}}},
       R"({"FileList":{"files":[{"info_hash":"h","filename":"a\"b\\c\n","size":2}]}})"},
      {M::FileList{}, R"({"FileList":{"files":[]}})"},
  };
  for (const auto& c : cases) {
    const std::string text = torrent::write_torrent_message(c.message);
    EXPECT_EQ(text, c.text);
    auto back = torrent::decode_torrent_message(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, c.message);
  }
  // The quoted ListFiles is 9 letters plus 2 quotes, 11 bytes.
  EXPECT_EQ(torrent::write_torrent_message(M::ListFiles{}).size(), 11u);
}

TEST(TorrentMessageJson, AFullPieceTakesAtMostItsBoundOnTheWire) {
  // The longest piece message: a 64-character info hash, the largest index, and every byte 255, so
  // each takes three digits and a comma.
  const M::PieceData piece{std::string(64, 'a'), UINT64_MAX, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE, 255)};
  const std::string text = torrent::write_torrent_message(piece);
  EXPECT_LE(text.size(), torrent::kMaxPieceMessageBytes);
  // A text opening with PieceData gets the piece cap, the same bound the text was just measured
  // against.
  EXPECT_EQ(torrent::torrent_response_cap(text), torrent::kMaxPieceMessageBytes);
}

TEST(TorrentLimits, ResponseCapFollowsTheLeadingVariantKey) {
  struct Case {
    std::string prefix;
    std::size_t cap;
  };
  // Only Metadata and FileList as the first key of a leading object, after any whitespace, get
  // their own caps. An escaped key spelling, a bare string, an empty text and an object inside an
  // array all fall back to the piece cap.
  const Case cases[] = {
      {R"({"Metadata":{"metadata":)", torrent::kMaxMetadataMessageBytes},
      {" \n{ \t\"Metadata\" :", torrent::kMaxMetadataMessageBytes},
      {R"({"FileList":{"files":[)", torrent::kMaxFileListMessageBytes},
      {R"({"PieceData":{"data":[)", torrent::kMaxPieceMessageBytes},
      {R"({"Meta\u0064ata":)", torrent::kMaxPieceMessageBytes},
      {R"("ListFiles")", torrent::kMaxPieceMessageBytes},
      {"", torrent::kMaxPieceMessageBytes},
      {R"([{"Metadata")", torrent::kMaxPieceMessageBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent::torrent_response_cap(c.prefix), c.cap) << c.prefix;
}

}  // namespace
