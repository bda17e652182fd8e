/*
 * Checks the torrent naming and hashing rules against fixed values. Piece counts and lengths are
 * checked at the 65,536-byte boundaries, along with per-piece hashes and info hashes from a name
 * and a size. The file-name rules are checked for paths and for names received from peers, and the
 * log helpers for short hashes and file sizes. Each test is table-driven, and each row is checked
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/file_name.h"
#include "torrent/hash.h"
#include "torrent/log_text.h"

namespace {

using namespace torrent;

// piece_count rounds the size up to whole pieces, and piece_length gives the last piece's
// remainder. For example, 65,537 bytes is two pieces, the second 1 byte long. An index equal to
// the count has length 0.
TEST(PieceRules, CountsAndLengthsAtTheBoundaries) {
  struct Case {
    std::uint64_t size;
    std::uint64_t count;
    std::uint64_t last_length;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {65536, 1, 65536}, {65537, 2, 1}, {131072, 2, 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torrent::piece_count(c.size), c.count) << c.size;
    if (c.count > 0) {
      EXPECT_EQ(torrent::piece_length(c.size, c.count - 1), c.last_length) << c.size;
    }
    EXPECT_EQ(torrent::piece_length(c.size, c.count), 0u) << c.size;
  }
  // UINT64_MAX is not a multiple of 65,536, so the count is the quotient plus one. Adding 65,535
  // before dividing would wrap and give a wrong count.
  EXPECT_EQ(torrent::piece_count(UINT64_MAX), UINT64_MAX / torrent::TORRENT_PIECE_SIZE + 1);
}

TEST(PieceRules, HashesEachPieceOfAContent) {
  struct Case {
    std::size_t size;
    std::vector<std::string> hashes;
  };
  const std::string zero_piece = "de2f256064a0af797747c2b97505dc0b9f3df0de4f489eac731c23ae9ca9cc31";
  const std::string one_zero = "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d";
  // The content is all zeros, so a full piece always has one hash and a one-byte piece another.
  // The larger cases are built from those two.
  const Case cases[] = {
      {0, {}},
      {1, {one_zero}},
      {65536, {zero_piece}},
      {65537, {zero_piece, one_zero}},
      {131072, {zero_piece, zero_piece}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> content(c.size, 0);
    auto hashes = torrent::piece_hashes(content);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(*hashes, c.hashes) << c.size;
  }
}

TEST(InfoHash, KnownNamesAndSizes) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string hash;
  };
  const Case cases[] = {
      {"shard-0.gguf", 0, "6dbb28bca7251544bd8c33729e7a0edf6c67b7a482975405c321aea17f55506a"},
      {"shard-0.gguf", 1048576, "82034e7f61ae7186febc0281116105ad3e9dcb0d3844492d9cca55253e454d57"},
      {"model.gguf", 65537, "96766956ddd8ca92356e9b2395e1efafe1b4b83e8c11db41da60055a9faf02a1"},
      {"", 0, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torrent::info_hash(c.name, c.size), c.hash) << c.name << " " << c.size;
  }
}

TEST(InfoHash, NonUtf8NameHashesItsReplacementText) {
  // "caf\xe9.gguf" as a Latin-1 file name: the lone 0xE9 becomes U+FFFD.
  const auto name = torrent::file_name_text("/srv/shards/caf\xe9.gguf");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "caf\xef\xbf\xbd.gguf");
  EXPECT_EQ(torrent::info_hash(*name, 42), "416185ebc394039990c5ed772ba7b5227c87696f5f4f29a93aaccb361964dcae");
}

TEST(FileNames, LastComponentOfAPath) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // A trailing slash or a final "." is skipped to reach the real last name. A final "..", the
  // root, an empty path and "." alone have no name.
  const Case cases[] = {
      {"shards/shard-0.gguf", "shard-0.gguf"},
      {"/a/b/", "b"},
      {"a/.", "a"},
      {"name", "name"},
      {"dir/\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent::file_name_text(c.path), c.name) << c.path;
}

TEST(FileNames, PeerNamesAreAcceptedOnlyAsPlainNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Only plain single names are accepted: no separators, no NUL, not "." or "..", and at most 255
  // bytes. "..hidden" passes because only the exact dot names are refused.
  const Case cases[] = {
      {"shard-1.gguf", true},
      {"..hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"/abs", false},
      {std::string("a\0b", 3), false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torrent::plain_file_name(c.name).has_value(), c.accepted) << c.name;
  }
}

TEST(LogText, ShortHashCutsWholeCharacters) {
  struct Case {
    std::string hash;
    std::string shown;
  };
  // The cut is 16 characters, not 16 bytes. The last case has 17 two-byte "é" characters (34
  // bytes), and the 16 that are kept take 32 bytes.
  const Case cases[] = {
      {"6dbb28bca7251544bd8c33729e7a0edf6c67b7a482975405c321aea17f55506a", "6dbb28bca7251544"},
      {"abc", "abc"},
      {"", ""},
      {std::string(16, 'f'), std::string(16, 'f')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent::short_hash(c.hash), c.shown);
}

TEST(LogText, FileSizesInMegabytesAndGigabytes) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // Sizes below 1,073,741,824 bytes show megabytes only, so one byte less rounds up to "1024.00
  // MB". From there on, gigabytes lead with megabytes in brackets. 1,610,612,736 bytes is 1.5 ×
  // 1,024 = 1,536 MB.
  const Case cases[] = {
      {0, "0.00 MB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB (1024.00 MB)"},
      {1610612736, "1.50 GB (1536.00 MB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent::format_file_size(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(torrent::format_megabytes(1610612736), "1536.00 MB");
}

}  // namespace
