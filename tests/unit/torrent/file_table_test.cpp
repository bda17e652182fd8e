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

std::expected<Quillon, std::error_code> create_quietly(const std::string& dir, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  auto table = Quillon::create(dir);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out) *out = printed;
  return table;
}

TEST(FileTable, CutsEachFileIntoHashedPieces) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
    std::size_t last_piece;
  };
  const Case cases[] = {{0, 0, 0},     {1, 1, 1},          {65536, 1, 65536},
                        {65537, 2, 1}, {131072, 2, 65536}, {65536 * 9 + 5, 10, 5}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string name = "file-" + std::to_string(c.size) + ".bin";
    const auto bytes = ScratchDir::pattern_bytes(c.size);
    dir.write(name, bytes);
    auto table = create_quietly(dir.path());
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_EQ(table->size(), 1u);
    const auto& file = table->files().begin()->second;
    EXPECT_EQ(file.path, dir.path() / name);
    EXPECT_EQ(table->files().begin()->first, file.metadata.info_hash);
    EXPECT_EQ(file.metadata.info_hash, torrent::info_hash(name, c.size));
    EXPECT_EQ(file.metadata.filename, name);
    EXPECT_EQ(file.metadata.file_size, c.size);
    EXPECT_EQ(file.metadata.piece_size, 65536u);
    EXPECT_TRUE(file.metadata.announce.empty());
    ASSERT_EQ(file.piece_data.size(), c.pieces) << c.size;
    EXPECT_EQ(file.metadata.pieces, torrent::piece_hashes(bytes));
    if (c.pieces > 0) {
      EXPECT_EQ(file.piece_data.back().size(), c.last_piece);
    }
    std::vector<std::uint8_t> joined;
    for (const auto& p : file.piece_data) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, bytes);
  }
}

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

TEST(FileTable, ADirectoryPathThatIsAFileFails) {
  ScratchDir dir;
  const auto file = dir.write_size("plain", 10);
  std::string printed;
  auto table = create_quietly(file, &printed);
  ASSERT_FALSE(table);
  EXPECT_EQ(printed, "");
}

TEST(FileTable, AnUnreadableFileFailsConstruction) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  dir.write_size("readable", 100);
  const auto locked = dir.write_size("locked", 100);
  fs::permissions(locked, fs::perms::none);
  std::string printed;
  auto table = create_quietly(dir.path(), &printed);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), std::errc::permission_denied);
  EXPECT_EQ(printed, "");
}

TEST(FileTable, SharesRegularFilesAndLinksInsideOnly) {
  ScratchDir outside;
  const auto secret = outside.write_size("secret", 10);
  ScratchDir dir;
  dir.write_size("data.bin", 70000);
  dir.write_size(".hidden", 3);
  fs::create_directory(dir.path() / "sub");
  dir.write_size("sub/nested.bin", 5);
  fs::create_symlink(dir.path() / "data.bin", dir.path() / "alias.bin");
  fs::create_symlink(dir.path() / "missing", dir.path() / "broken");
  fs::create_symlink(dir.path() / "sub", dir.path() / "subdir-link");
  fs::create_symlink(secret, dir.path() / "escape");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);

  std::string printed;
  auto table = create_quietly(dir.path(), &printed);
  ASSERT_TRUE(table) << table.error().message();
  std::vector<std::string> names;
  for (const auto& info : table->list_files()) names.push_back(info.filename);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "alias.bin", "data.bin"}));
  const auto alias = table->find(*torrent::info_hash("alias.bin", 70000));
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->metadata.file_size, 70000u);
  EXPECT_NE(printed.find("[TORRENT] Skipping " + (dir.path() / "escape").string() +
                         ": symbolic link leads outside the share directory\n"),
            std::string::npos);
  EXPECT_NE(printed.find("[TORRENT] Loaded 3 file(s) for sharing\n"), std::string::npos);
}

TEST(FileTable, SameContentUnderTwoNamesAndNonUtf8Names) {
  ScratchDir dir;
  dir.write_size("one", 70000);
  dir.write_size("two", 70000);
  dir.write_size("caf\xe9.gguf", 42);
  auto table = create_quietly(dir.path());
  ASSERT_TRUE(table);
  const auto* one = table->find(*torrent::info_hash("one", 70000));
  const auto* two = table->find(*torrent::info_hash("two", 70000));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->metadata.pieces, two->metadata.pieces);
  const auto* cafe = table->find("416185ebc394039990c5ed772ba7b5227c87696f5f4f29a93aaccb361964dcae");
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(cafe->metadata.filename, "caf\xef\xbf\xbd.gguf");
  EXPECT_EQ(cafe->path, dir.path() / "caf\xe9.gguf");

  // Look-up is exact: another case or a prefix finds nothing.
  std::string upper = one->metadata.info_hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(table->find(upper), nullptr);
  EXPECT_EQ(table->find(one->metadata.info_hash.substr(0, 16)), nullptr);

  const auto first = table->list_files();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(table->list_files(), first);
}

}  // namespace
