/*
 * Tests SeedCatalog, which lists seeded files and serves their metadata and pieces. Files are
 * added as SeededFile values built by seeded, whose info hash comes from the file name and size.
 * Metadata is made on the first request and cached; it stays while the file's size and
 * modification time stay and is made again when either changes. Answers arrive through callbacks,
 * which the tests wait on with promises or through metadata_of, and files that are missing, are
 * directories or were never added get no answer.
 */
#include "torrent/seed_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "catalog_helpers.h"
#include "scratch_dir.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using torrent::SeedCatalog;
using torrent_test::metadata_of;
using torrent_test::ScratchDir;
using torrent_test::set_mtime;

// The info hash uses the bare file name, not the full path, together with the size given here;
// info_hash's result is dereferenced unchecked.
torrent::SeededFile seeded(const fs::path& path, std::uint64_t size) {
  const std::string name = path.filename().string();
  return {path, {*torrent::info_hash(name, size), name, size}};
}

// Hashes are made once per content: reused while size and modification time
// stay, made again when either changes. A new size is a new info hash, listed
// and described with that size; the old one gets nothing.
TEST(SeedCatalog, CachedHashesLastUntilTheFileChanges) {
  ScratchDir dir;
  const auto path = dir.write_size("shard.gguf", 200'000);
  // A fixed modification time, so the later change to 2'000'000 is a difference the catalog can
  // see.
  set_mtime(path, 1'000'000);
  torrent::HashingPool pool(3);  // an odd number of threads sharing the pieces
  SeedCatalog catalog(pool);
  const auto file = seeded(path, 200'000);
  catalog.add(file);

  EXPECT_FALSE(catalog.cached_metadata(file.info.info_hash)) << "nothing hashed before the first request";
  const auto first = metadata_of(catalog, file.info.info_hash);
  ASSERT_TRUE(first);
  // 200'000 bytes at 65536 per piece give 4 pieces, the last holding 200'000 − 196'608 = 3'392
  // bytes.
  EXPECT_EQ(*first, (torrent::TorrentMetadata{file.info.info_hash, "shard.gguf", 200'000, 65536,
                                              *torrent::piece_hashes(ScratchDir::pattern_bytes(200'000)), {}}));
  EXPECT_EQ(catalog.cached_metadata(file.info.info_hash), first);

  struct Change {
    const char* what;
    std::size_t size;
    std::int64_t mtime;
  };
  // The first change keeps the size, so the info hash stays and only the time reveals the new
  // content; the second grows the file, so the info hash itself changes.
  const Change changes[] = {{"same size, later time", 200'000, 2'000'000}, {"grown", 300'000, 2'000'000}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    std::vector<std::uint8_t> bytes = ScratchDir::pattern_bytes(change.size);
    // Flipping the first byte makes the new piece hashes differ from the cached ones.
    bytes[0] ^= 0xff;
    dir.write("shard.gguf", bytes);
    set_mtime(path, change.mtime);
    const std::string now = *torrent::info_hash("shard.gguf", change.size);
    EXPECT_EQ(catalog.list_files_now(), (std::vector<torrent::TorrentFileInfo>{{now, "shard.gguf", change.size}}));
    // Under the new info hash nothing is cached until a request is made.
    EXPECT_FALSE(catalog.cached_metadata(now));
    const auto again = metadata_of(catalog, now);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pieces, *torrent::piece_hashes(bytes));
    EXPECT_EQ(again->file_size, change.size);
    EXPECT_EQ(catalog.cached_metadata(now), again);
    // Only a new size gives a new hash, and then the old hash must get nothing.
    if (now != file.info.info_hash) {
      EXPECT_FALSE(metadata_of(catalog, file.info.info_hash));
    }
  }
}

// Hashes handed in at filling time (as the file-seeding server's start-up
// makes them) serve until the file changes.
TEST(SeedCatalog, HashesGivenWithTheFileAreUsed) {
  ScratchDir dir;
  const auto path = dir.write_size("a.bin", 70'000);
  torrent::HashingPool pool(2);
  auto hashes = torrent::hash_file_pieces_now(pool, path);
  ASSERT_TRUE(hashes) << hashes.error().message();
  // The hashes carry a stamp of the file's size, checked here before they are handed to the
  // catalog.
  EXPECT_EQ((*hashes)->stamp.size, 70'000u);
  SeedCatalog catalog(pool);
  const auto file = seeded(path, 70'000);
  catalog.add(file, *hashes);
  // Hashes given with the file are cached at once, before any request.
  const auto cached = catalog.cached_metadata(file.info.info_hash);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->pieces, *torrent::piece_hashes(ScratchDir::pattern_bytes(70'000)));
}

// Requests made while the file is being hashed all get the answer; unknown,
// missing and unreadable files get none.
TEST(SeedCatalog, EveryWaitingRequestIsAnsweredAndUnservableOnesAreNot) {
  ScratchDir dir;
  // 65536 × 64 + 1 bytes make 65 pieces, the last one byte long, enough work that the requests
  // below are likely to arrive while hashing runs.
  const auto path = dir.write_size("big.bin", 65536 * 64 + 1);
  const auto gone = dir.write_size("gone.bin", 5);
  fs::create_directory(dir.path() / "folder");
  SeedCatalog catalog;
  const auto file = seeded(path, 65536 * 64 + 1);
  catalog.add(file);
  catalog.add(seeded(gone, 5));
  catalog.add(seeded(dir.path() / "folder", 0));
  // Removed after being added, so the catalog still knows the name but cannot read the file.
  fs::remove(gone);

  std::vector<std::promise<std::optional<torrent::TorrentMetadata>>> promises(8);
  // Each callback holds a reference to its promise; the vector is never resized afterwards, so
  // those references stay valid until every callback has run.
  for (auto& p : promises) catalog.metadata(file.info.info_hash, [&p](auto m) { p.set_value(std::move(m)); });
  const auto expected = *torrent::piece_hashes(ScratchDir::pattern_bytes(65536 * 64 + 1));
  for (auto& p : promises) {
    const auto m = p.get_future().get();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pieces, expected);
  }
  EXPECT_FALSE(metadata_of(catalog, std::string(64, '0')));
  EXPECT_FALSE(metadata_of(catalog, seeded(gone, 5).info.info_hash));
  EXPECT_FALSE(metadata_of(catalog, seeded(dir.path() / "folder", 0).info.info_hash));
  EXPECT_FALSE(catalog.read_piece(seeded(gone, 5).info.info_hash, 0));
  EXPECT_FALSE(catalog.read_piece(seeded(dir.path() / "folder", 0).info.info_hash, 0));
}

// Pieces read off the caller's thread come back whole; what cannot be served
// comes back empty.
TEST(SeedCatalog, PiecesReadOnTheReadingThreads) {
  ScratchDir dir;
  // 65536 × 3 + 10 bytes give pieces 0 to 3, piece 3 holding the last 10 bytes, so index 4 lies
  // past the end and gets nothing.
  const auto path = dir.write_size("a.gguf", 65536 * 3 + 10);
  const auto gone = dir.write_size("gone.gguf", 5);
  SeedCatalog catalog;
  catalog.add(seeded(path, 65536 * 3 + 10));
  catalog.add(seeded(gone, 5));
  fs::remove(gone);
  const auto bytes = ScratchDir::pattern_bytes(65536 * 3 + 10);
  const std::string hash = seeded(path, 65536 * 3 + 10).info.info_hash;
  struct Case {
    std::string hash;
    std::uint64_t index;
    std::optional<std::vector<std::uint8_t>> expected;
  };
  const Case cases[] = {
      {hash, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536)},
      {hash, 3, std::vector<std::uint8_t>(bytes.end() - 10, bytes.end())},
      {hash, 4, std::nullopt},
      {seeded(gone, 5).info.info_hash, 0, std::nullopt},
      {std::string(64, '0'), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::promise<std::optional<std::vector<std::uint8_t>>> promise;
    // The callback sets the promise, and the future's get waits for the reading thread to answer.
    catalog.read_piece(c.hash, c.index, [&promise](auto data) { promise.set_value(std::move(data)); });
    EXPECT_EQ(promise.get_future().get(), c.expected) << c.index;
  }
}

}  // namespace
