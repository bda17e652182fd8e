/*
 * Checks read_compact_metadata, a Metadata reader that keeps piece hashes as digests instead of
 * hex strings and drops the announce list. general_as_digests converts the general reader's result
 * into that form, so a single equality covers every field. The compact reader is also fed each
 * text split into parts, one of them empty, and must give the same result. Texts the general
 * reader refuses must be refused as well, and the compact reader further refuses piece hashes that
 * are not lowercase hex SHA-256.
 */
#include "torrent/metadata_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/message_json.h"

namespace {

using torrent::TorrentMessage;

// Two 64-character lowercase hex piece hashes that digest_of_hex can convert.
const std::string kH0(64, 'a');
const std::string kH1 = std::string(63, '0') + "f";

// The general reader's result with its piece hashes as digests: what the
// compact reader must give for the same text.
std::optional<TorrentMessage> general_as_digests(std::string_view text) {
  auto message = torrent::parse_torrent_message_general(text);
  if (!message) return std::nullopt;
  auto* meta = message->get_if<TorrentMessage::Metadata>();
  if (meta == nullptr) return std::nullopt;
  // The digest is dereferenced unchecked, so texts given here must hold only valid lowercase hex
  // piece hashes.
  for (const auto& hex : meta->metadata.pieces) meta->metadata.piece_digests.push_back(*torrent::digest_of_hex(hex));
  // The compact form keeps digests only, so the hex list is emptied to match it.
  meta->metadata.pieces.clear();
  meta->metadata.announce.clear();  // dropped by the compact reader
  return std::move(*message);
}

// Texts both readers take, the same way.
TEST(CompactMetadata, ReadsWhatTheGeneralReaderReads) {
  // The two hashes as a JSON array, spliced into each text below.
  const std::string pieces = "[\"" + kH0 + "\",\"" + kH1 + "\"]";
  const std::vector<std::string> texts = {
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":70000,"piece_size":65536,"pieces":)" +
          pieces + R"(,"announce":[]}}})",
      // reversed fields, unknown keys with nested values, whitespace
      " {\n \"Metadata\" : { \"x\": [1, {\"y\": null}], \"metadata\" : { \"announce\" : [\"u\"], \"pieces\" : " +
          pieces +
          R"( , "piece_size" : 65536, "extra": {"a": [true, false, 1.5]}, "file_size": 70000, "filename": "f\u00e9\n", "info_hash": "h\"" } } } )",
      // array forms
      R"({"Metadata":[["h","f",70000,65536,)" + pieces + R"(,[]]]})",
      R"({"Metadata":{"metadata":["h","f",0,65536,[],[]]}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto compact = torrent::read_compact_metadata(text);
    ASSERT_TRUE(compact.has_value()) << compact.error();
    const auto general = general_as_digests(text);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*compact, *general);
    EXPECT_TRUE(compact->get_if<TorrentMessage::Metadata>()->metadata.pieces.empty());
    // In parts cut anywhere, the same.
    for (std::size_t cut : {std::size_t{1}, text.size() / 2, text.size() - 1}) {
      const std::vector<std::string_view> parts = {std::string_view(text).substr(0, cut), "",
                                                   std::string_view(text).substr(cut)};
      // The whole expected value is compared, so the split reading must also succeed as the
      // unsplit one did.
      EXPECT_EQ(torrent::read_compact_metadata(parts), compact);
    }
    // Written out, it is the text form again.
    EXPECT_EQ(torrent::write_torrent_message(*compact), torrent::write_torrent_message(*torrent::parse_torrent_message_general(
                                                            torrent::write_torrent_message(*compact))));
  }
}

// Texts both refuse; and a piece hash no downloader could use, refused here.
TEST(CompactMetadata, RefusesWhatTheGeneralReaderRefuses) {
  // Every metadata field except announce, with one valid piece hash; the cases below append to it
  // or leave it out.
  const std::string m = R"("info_hash":"h","filename":"f","file_size":1,"piece_size":65536,"pieces":[")" + kH0 + "\"]";
  // Both readers also refuse a byte-order mark, a lone surrogate escape, a NUL inside a string,
  // and an unknown key holding 70 levels of nested arrays.
  const std::vector<std::string> refused_by_both = {
      R"({"Metadata":{"metadata":{)" + m + "}}}",                                  // announce missing
      R"({"Metadata":{"metadata":{)" + m + R"(,"announce":[],"file_size":1}}})",  // a field twice
      R"({"Metadata":{"metadata":{)" + m + R"(,"announce":[]},"metadata":null}})",
      R"({"Metadata":{"metadata":{)" + m + R"(,"announce":[]}},"FileList":null})",
      R"({"Metadata":{"metadata":{)" + m + R"(,"announce":[]}}} x)",
      R"({"Metadata":{}})",
      R"({"Metadata":[]})",
      R"({"Metadata":[1,2]})",
      R"({"Metadata":{"metadata":["h","f",1,65536,[]]}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":-1,"piece_size":65536,"pieces":[],"announce":[]}}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":1.5,"piece_size":65536,"pieces":[],"announce":[]}}})",
      R"({"Metadata":{"metadata":{"info_hash":7,"filename":"f","file_size":1,"piece_size":65536,"pieces":[],"announce":[]}}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":1,"piece_size":65536,"pieces":{},"announce":[]}}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":1,"piece_size":65536,"pieces":[1],"announce":[]}}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":1,"piece_size":65536,"pieces":[],"announce":[1]}}})",
      R"({"Metadata":{"metadata":{"info_hash":"h","filename":"\ud800","file_size":1,"piece_size":65536,"pieces":[],"announce":[]}}})",
      std::string(R"({"Metadata":{"metadata":{"info_hash":"h)") + '\0' + R"(","filename":"f","file_size":1,"piece_size":65536,"pieces":[],"announce":[]}}})",
      "\xEF\xBB\xBF" R"({"Metadata":{"metadata":["h","f",0,65536,[],[]]}})",
      R"({"Metadata":{"x":)" + std::string(70, '[') + std::string(70, ']') + R"(,"metadata":["h","f",0,65536,[],[]]}})",
  };
  for (const auto& text : refused_by_both) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(torrent::parse_torrent_message_general(text).has_value());
    EXPECT_FALSE(torrent::read_compact_metadata(text).has_value());
  }
  // Uppercase hex is still a string to the general reader, which takes it; the compact reader
  // refuses it and names the hash's position, 0.
  const std::string upper = R"({"Metadata":{"metadata":["h","f",1,65536,[")" + std::string(64, 'A') + R"("],[]]}})";
  ASSERT_TRUE(torrent::parse_torrent_message_general(upper).has_value());
  const auto refused = torrent::read_compact_metadata(upper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "piece hash 0 is not a SHA-256 in lowercase hex");
}

}  // namespace
