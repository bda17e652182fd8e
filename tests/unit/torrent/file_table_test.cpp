/*
 * Tests Quillon::create, which scans a directory and builds a table of shareable files keyed by
 * info hash. It hashes each file into 65,536-byte pieces at start-up and prints a "[TORRENT]" line
 * with the count. The tests check the cached metadata and piece reads against the bytes written,
 * and check which directory entries are taken or skipped. They also check failures on a bad path,
 * and that look-up by hash is exact.
 */
#include "quillon/file_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "scratch_dir.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using quillon::Quillon;
using torrent_test::ScratchDir;

// stdout is captured around create so its printed lines can be compared, and handed back only when
// out is given.
std::expected<Quillon, std::error_code> create_quietly(const std::string& dir, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  auto table = Quillon::create(dir);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out) *out = printed;
  return table;
}

// The file's pieces as the table serves them, read from disk by index.
std::vector<std::uint8_t> joined_pieces(const Quillon& table, const std::string& info_hash, std::size_t pieces) {
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < pieces; ++i) {
    auto piece = table.files()->read_piece(info_hash, i);
    EXPECT_TRUE(piece) << i;
    if (piece) joined.insert(joined.end(), piece->begin(), piece->end());
  }
  // Reading at index equal to the piece count must fail, so the join stops at exactly the expected
  // count.
  EXPECT_FALSE(table.files()->read_piece(info_hash, pieces));
  return joined;
}

TEST(FileTable, CutsEachFileIntoHashedPieces) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
  };
  // Enough pieces in the last case that several hashing threads share them.
  const Case cases[] = {{0, 0},      {1, 1},      {65536, 1}, {65537, 2}, {131072, 2},
                        {65536 * 9 + 5, 10}, {65536 * 100 + 7, 101}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string name = "file-" + std::to_string(c.size) + ".bin";
    const auto bytes = ScratchDir::pattern_bytes(c.size);
    dir.write(name, bytes);
    auto table = create_quietly(dir.path());
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_EQ(table->size(), 1u);
    const std::string hash = *torrent::info_hash(name, c.size);
    const auto file = table->find(hash);
    ASSERT_NE(file, nullptr);
    // The stored path is the directory joined with the name, which is used later to read pieces.
    EXPECT_EQ(file->path, dir.path() / name);
    EXPECT_EQ(file->info, (torrent::TorrentFileInfo{hash, name, c.size}));
    const auto metadata = table->files()->cached_metadata(hash);
    ASSERT_TRUE(metadata) << "hashed at start-up";
    EXPECT_EQ(metadata->info_hash, hash);
    EXPECT_EQ(metadata->filename, name);
    EXPECT_EQ(metadata->file_size, c.size);
    EXPECT_EQ(metadata->piece_size, 65536u);
    EXPECT_TRUE(metadata->announce.empty());
    EXPECT_EQ(metadata->pieces.size(), c.pieces);
    EXPECT_EQ(metadata->pieces, torrent::piece_hashes(bytes));
    EXPECT_EQ(joined_pieces(*table, hash, c.pieces), bytes);
  }
}

// An existing empty directory loads 0 files with a line. A missing nested path is created with all
// its parents. An empty path gives an empty table and prints nothing.
TEST(FileTable, EmptyMissingAndUnnamedDirectories) {
  ScratchDir dir;
  std::string printed;
  auto empty = create_quietly(dir.path(), &printed);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(printed, "[TORRENT] Loaded 0 file(s) for sharing\n");

  const fs::path nested = dir.path() / "a" / "b" / "share";
  auto created = create_quietly(nested, &printed);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(created->size(), 0u);

  auto unnamed = create_quietly("", &printed);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->size(), 0u);
  EXPECT_EQ(printed, "");
}

// A path naming a regular file fails creation before any line is printed.
TEST(FileTable, ADirectoryPathThatIsAFileFails) {
  ScratchDir dir;
  const auto file = dir.write_size("plain", 10);
  std::string printed;
  auto table = create_quietly(file, &printed);
  ASSERT_FALSE(table);
  EXPECT_EQ(printed, "");
}

// One unreadable file costs its own entry, with a line, not the start-up.
TEST(FileTable, AnUnreadableFileIsSkippedWithALine) {
  // Root bypasses permission bits, so the locked file would be read and the test could not show a
  // skip.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  dir.write_size("readable", 100);
  const auto locked = dir.write_size("locked", 100);
  // With no permissions the file cannot be opened. The expected line ends with the system's text
  // for EACCES.
  fs::permissions(locked, fs::perms::none);
  std::string printed;
  auto table = create_quietly(dir.path(), &printed);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 1u);
  EXPECT_NE(table->find(*torrent::info_hash("readable", 100)), nullptr);
  EXPECT_NE(printed.find("[TORRENT] Skipping " + locked.string() + ": cannot read it (Permission denied)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[TORRENT] Loaded 1 file(s) for sharing\n"), std::string::npos);
}

// Links are followed wherever they lead: the directory is the operator's
// own, and linking files kept on another disk is a normal set-up.
TEST(FileTable, SharesRegularFilesAndLinksToThem) {
  ScratchDir outside;
  const auto elsewhere = outside.write_size("elsewhere", 70001);
  ScratchDir dir;
  dir.write_size("data.bin", 70000);
  dir.write_size(".hidden", 3);
  fs::create_directory(dir.path() / "sub");
  dir.write_size("sub/nested.bin", 5);
  fs::create_symlink(dir.path() / "data.bin", dir.path() / "alias.bin");
  fs::create_symlink(dir.path() / "missing", dir.path() / "broken");
  fs::create_symlink(dir.path() / "sub", dir.path() / "subdir-link");
  fs::create_symlink(elsewhere, dir.path() / "linked");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);

  // The scan does not recurse. It skips the subdirectory, the broken link, the link to a directory
  // and the FIFO, and keeps regular files and links to them, hidden names included.
  std::string printed;
  auto table = create_quietly(dir.path(), &printed);
  ASSERT_TRUE(table) << table.error().message();
  std::vector<std::string> names;
  for (const auto& info : table->list_files()) names.push_back(info.filename);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "alias.bin", "data.bin", "linked"}));
  const std::string alias = *torrent::info_hash("alias.bin", 70000);
  ASSERT_NE(table->find(alias), nullptr);
  // The alias's pieces are hashed from the 70,000 bytes of data.bin that it points to.
  EXPECT_EQ(table->files()->cached_metadata(alias)->pieces,
            torrent::piece_hashes(ScratchDir::pattern_bytes(70000)));
  const std::string linked = *torrent::info_hash("linked", 70001);
  ASSERT_NE(table->find(linked), nullptr);
  // The 70,001-byte file outside the directory splits into 65,536 and 4,465 bytes, read through
  // the link.
  EXPECT_EQ(joined_pieces(*table, linked, 2), ScratchDir::pattern_bytes(70001));
  EXPECT_NE(printed.find("[TORRENT] Loaded 4 file(s) for sharing\n"), std::string::npos);
}

TEST(FileTable, SameContentUnderTwoNamesAndNonUtf8Names) {
  ScratchDir dir;
  dir.write_size("one", 70000);
  dir.write_size("two", 70000);
  dir.write_size("caf\xe9.gguf", 42);
  auto table = create_quietly(dir.path());
  ASSERT_TRUE(table);
  // The name is part of the info hash, so identical content under two names gives two entries with
  // equal piece hashes.
  const std::string one = *torrent::info_hash("one", 70000);
  const std::string two = *torrent::info_hash("two", 70000);
  ASSERT_TRUE(table->find(one) && table->find(two));
  EXPECT_EQ(table->files()->cached_metadata(one)->pieces, table->files()->cached_metadata(two)->pieces);
  // The same literal appears in the hash test for the converted name at 42 bytes.
  const std::string cafe_hash = "416185ebc394039990c5ed772ba7b5227c87696f5f4f29a93aaccb361964dcae";
  const auto cafe = table->find(cafe_hash);
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(cafe->info.filename, "caf\xef\xbf\xbd.gguf");
  EXPECT_EQ(cafe->path, dir.path() / "caf\xe9.gguf");
  // Served under the converted name from the file's own path.
  EXPECT_EQ(joined_pieces(*table, cafe_hash, 1), ScratchDir::pattern_bytes(42));

  // Look-up is exact: another case or a prefix finds nothing.
  std::string upper = one;
  // Upper-casing the hex and a 16-character prefix both must miss, since find only matches the
  // whole key exactly.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(table->find(upper), nullptr);
  EXPECT_EQ(table->find(one.substr(0, 16)), nullptr);

  // list_files must return equal results on repeated calls, not an order that changes between
  // calls.
  const auto first = table->list_files();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(table->list_files(), first);
}

}  // namespace
