/*
 * Tests the shard node's seeding scan of a directory: which names it offers as the four primary
 * shards and which as additional GGUF files, the lines it prints for each, and the summary block
 * it ends with. The scan helper runs seeding_scan with stdout captured and, for every test,
 * cross-checks the returned table against the catalog the scan filled, so the tests themselves
 * look only at names, sizes and output. The name rules and building a file entry from metadata
 * alone are also checked directly.
 */
#include "tessivar/seeding_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tessivar/local_file_info.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace tessivar;
using torrent_test::ScratchDir;

// What one scan leaves behind: the catalog it filled, the table it returned, its captured stdout
// and the offered names.
struct ScanResult {
  std::unique_ptr<torrent::SeedCatalog> seeded = std::make_unique<torrent::SeedCatalog>();
  TorrentFileTable files;
  std::string out;
  std::vector<std::string> offered;  // sorted file names
};

// Each table entry must be keyed by its own info hash and be found in the catalog with equal info;
// with the equal counts checked first, table and catalog hold the same files.
ScanResult scan(const fs::path& dir) {
  ScanResult r;
  testing::internal::CaptureStdout();
  r.files = seeding_scan(dir, *r.seeded);
  r.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.seeded->size(), r.files.size());
  for (const auto& [hash, info] : r.files) {
    EXPECT_EQ(hash, info.info_hash);
    const auto seeded = r.seeded->find(hash);
    EXPECT_TRUE(seeded != nullptr && seeded->info == info) << info.filename;
    r.offered.push_back(info.filename);
  }
  // Sorted so tests compare against a fixed list whatever order the table iterates in.
  std::sort(r.offered.begin(), r.offered.end());
  return r;
}

// A framing line of 75 copies of one character, printed before and after the summary.
std::string rule() {
  std::string line = "[TORRENT] ";
  for (int i = 0; i < 75; ++i) line += "\u2550";
  return line + "\n";
}

// The exact closing block; for example summary(2, 0, 2) is two of four primaries seeded, no
// additional file, two in all.
std::string summary(int primary, int additional, int total) {
  return rule() + "[TORRENT] Torrent seeding complete:\n" +
         "[TORRENT]   Primary shards (0-3): " + std::to_string(primary) + "/4 seeded\n" +
         "[TORRENT]   Additional files: " + std::to_string(additional) + " seeded\n" +
         "[TORRENT]   Total files available for seeding: " + std::to_string(total) + "\n" + rule();
}

TEST(SeedingScan, MissingDirectoryPrintsOneLine) {
  ScratchDir dir;
  const fs::path missing = dir.path() / "no-such-dir";
  const auto r = scan(missing);
  EXPECT_TRUE(r.files.empty());
  // A missing directory gives no files and this single line, with no summary block.
  EXPECT_EQ(r.out, "[TORRENT] Shards directory does not exist: " + missing.string() + "\n");
}

// Primaries are looked for as shard-0 to shard-3 in order, one line each whether found or not;
// only the first 16 hex characters of a hash are shown.
TEST(SeedingScan, SomePrimaryShardsPresent) {
  ScratchDir dir;
  dir.write_size("shard-0.gguf", 10);
  dir.write_size("shard-2.gguf", 70000);
  const auto r = scan(dir.path());
  const auto h0 = *torrent::info_hash("shard-0.gguf", 10);
  const auto h2 = *torrent::info_hash("shard-2.gguf", 70000);
  const std::string expected =
      "[TORRENT] \u2713 Seeding primary shard: shard-0.gguf (hash: " + h0.substr(0, 16) + ")\n" +
      "[TORRENT] \u26a0\ufe0f  Primary shard file not found: " + (dir.path() / "shard-1.gguf").string() + "\n" +
      "[TORRENT] \u2713 Seeding primary shard: shard-2.gguf (hash: " + h2.substr(0, 16) + ")\n" +
      "[TORRENT] \u26a0\ufe0f  Primary shard file not found: " + (dir.path() / "shard-3.gguf").string() + "\n" +
      summary(2, 0, 2);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.offered, (std::vector<std::string>{"shard-0.gguf", "shard-2.gguf"}));
  ASSERT_TRUE(r.files.contains(h2));
  EXPECT_EQ(r.files.at(h2).size, 70000u);
}

TEST(SeedingScan, OfferedAndSkippedNames) {
  ScratchDir outside;
  const auto target = outside.write_size("elsewhere.gguf", 8);
  ScratchDir dir;
  // All four primaries exist, with sizes 100 to 103, so each has an info hash of its own.
  for (int i = 0; i < 4; ++i) dir.write_size("shard-" + std::to_string(i) + ".gguf", 100 + i);
  struct Case {
    std::string name;
    bool offered;
  };
  // Every case is written at 33 bytes and says whether the scan should offer it as an additional
  // file.
  const Case cases[] = {
      {"shard-03.gguf", false},                              // padded primary number: never offered
      {"shard-00.gguf", false},   {"shard-+1.gguf", false},  // "+1" reads as 1
      {"shard-04.gguf", true},                               // 4 is not a primary number
      {"shard-1x.gguf", true},    {"shard-10.gguf", true},  {"shard-4.gguf", true}, {"model.gguf", true},
      {"a..gguf", true},          {"caf\xe9.gguf", true},   {"model.GGUF", false},  // the extension's case matters
      {"shard-1.bin", false},     {".gguf", false},                                 // a leading dot starts no extension
      {"model.gguf.part", false}, {"gguf", false},
  };
  for (const auto& c : cases) dir.write_size(c.name, 33);
  // A directory with a .gguf name is never offered, so it is left out of the expected names.
  fs::create_directory(dir.path() / "folder.gguf");
  fs::create_symlink(dir.path() / "model.gguf", dir.path() / "inside-link.gguf");
  fs::create_symlink(target, dir.path() / "linked-from-elsewhere.gguf");  // followed wherever it leads
  // A link to a missing target is not offered, while the two links that lead to files are.
  fs::create_symlink(dir.path() / "absent", dir.path() / "broken.gguf");

  const auto r = scan(dir.path());
  std::vector<std::string> expected{"shard-0.gguf",     "shard-1.gguf", "shard-2.gguf",
                                    "shard-3.gguf",     "inside-link.gguf", "linked-from-elsewhere.gguf"};
  for (const auto& c : cases) {
    // The lone byte 0xE9 is not valid UTF-8, so the offered name is expected to carry the UTF-8
    // replacement character in its place.
    if (c.offered) expected.push_back(c.name == "caf\xe9.gguf" ? "caf\xef\xbf\xbd.gguf" : c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r.offered, expected);
  // Every expected name beyond the four primaries counts as additional; the total counts them all.
  const int additional = static_cast<int>(expected.size()) - 4;
  EXPECT_TRUE(r.out.ends_with(summary(4, additional, additional + 4))) << r.out;
  EXPECT_NE(r.out.find("[TORRENT] Found additional GGUF file to seed: model.gguf (hash: " +
                       torrent::info_hash("model.gguf", 33)->substr(0, 16) + ")\n"),
            std::string::npos);
  // The file a link names is opened by the link's own path.
  const std::string linked = *torrent::info_hash("linked-from-elsewhere.gguf", 8);
  ASSERT_NE(r.seeded->find(linked), nullptr);
  EXPECT_EQ(r.seeded->find(linked)->path, dir.path() / "linked-from-elsewhere.gguf");
  // An 8-byte file is a single piece holding all of it, read back through the link's path.
  EXPECT_EQ(r.seeded->read_piece(linked, 0), ScratchDir::pattern_bytes(8));
  // The primary shards come up again in the listing and are skipped silently.
  EXPECT_EQ(r.out.find("Found additional GGUF file to seed: shard-0.gguf"), std::string::npos);
}

// A directory under a primary name is reported like an absent file and nothing is counted.
TEST(SeedingScan, APrimaryNameThatIsNoRegularFileIsNotOffered) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "shard-1.gguf");
  const auto r = scan(dir.path());
  EXPECT_TRUE(r.files.empty());
  EXPECT_NE(r.out.find("Primary shard file not found: " + (dir.path() / "shard-1.gguf").string()), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(summary(0, 0, 0)));
}

// A file that cannot be read could never be served: it is skipped with a
// line, the primary one and an additional one alike, and the scan goes on.
TEST(SeedingScan, UnreadableFilesAreSkippedWithALine) {
  // Root ignores the permission bits cleared below, so nothing would be skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  const auto primary = dir.write_size("shard-1.gguf", 10);
  const auto extra = dir.write_size("extra.gguf", 20);
  dir.write_size("fine.gguf", 30);
  fs::permissions(primary, fs::perms::none);
  fs::permissions(extra, fs::perms::none);
  const auto r = scan(dir.path());
  EXPECT_EQ(r.offered, std::vector<std::string>{"fine.gguf"});
  for (const auto& path : {primary, extra}) {
    const std::string line = "[TORRENT] Skipping " + path.string() + ": cannot read it (Permission denied)\n";
    const auto at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said once: " << r.out;
  }
  // The summary counts no primary, since shard-1 was skipped and the others are absent, and one
  // additional file, fine.gguf.
  EXPECT_TRUE(r.out.ends_with(summary(0, 1, 1))) << r.out;
}

TEST(LocalFileInfo, FromMetadataAlone) {
  ScratchDir dir;
  const auto file = dir.write_size("shard-7.gguf", 4242);
  const auto info = create_torrent_file_info(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (torrent::TorrentFileInfo{*torrent::info_hash("shard-7.gguf", 4242), "shard-7.gguf", 4242}));
  EXPECT_FALSE(create_torrent_file_info(dir.path() / "missing.gguf"));
  // The root path gives no entry, although a directory in general does, as the next check shows.
  EXPECT_FALSE(create_torrent_file_info("/"));
  // A directory has metadata too; its entry carries the size the system reports.
  EXPECT_TRUE(create_torrent_file_info(dir.path()));
}

// is_padded_primary_shard_name marks names whose number reads as a primary 0 to 3 but is not
// written plainly; has_gguf_extension wants an exact lowercase .gguf after at least one character.
TEST(SeedingScan, NameRules) {
  struct Case {
    std::string name;
    bool padded_primary;
    bool gguf;
  };
  // "shard--1" and "shard- 1" are no padded primaries, and "..gguf" has an extension while
  // ".gguf", whose only dot leads the name, has none.
  const Case cases[] = {
      {"shard-00.gguf", true, true},  {"shard-03.gguf", true, true},   {"shard-+3.gguf", true, true},
      {"shard-04.gguf", false, true}, {"shard-0.gguf", false, true},   {"shard--1.gguf", false, true},
      {"shard- 1.gguf", false, true}, {"shard-03.GGUF", false, false}, {"x.gguf", false, true},
      {".gguf", false, false},        {"..gguf", false, true},         {"gguf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_padded_primary_shard_name(c.name), c.padded_primary) << c.name;
    EXPECT_EQ(has_gguf_extension(c.name), c.gguf) << c.name;
  }
}

}  // namespace
