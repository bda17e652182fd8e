// A seeded file that changes after it was listed is described by what it is
// when asked for, by both seeders alike: a new size is a new info hash, with
// metadata and pieces of the file as it is now; the old info hash, and every
// request for a file that is gone, gets no data and a line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "catalog_helpers.h"
#include "scratch_dir.h"
#include "torrent/hash.h"
#include "torrent/seed_catalog.h"

namespace {

namespace fs = std::filesystem;
using torrent::SeedCatalog;
using torrent_test::hash_of;
using torrent_test::metadata_of;
using torrent_test::ScratchDir;
using torrent_test::set_mtime;

constexpr std::size_t kListed = 300'000;  // five pieces

std::string short_of(const std::string& hash) { return hash.substr(0, 16); }

std::vector<std::uint8_t> changed_bytes(std::size_t size) {
  auto bytes = ScratchDir::pattern_bytes(size);
  for (std::size_t i = 0; i < size; i += 1000) bytes[i] ^= 0x5a;
  return bytes;
}

bool has(const SeedCatalog::Notes& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string all(const SeedCatalog::Notes& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Change {
  std::string name;
  std::function<void(const fs::path&)> apply;
  // What the file holds afterwards; none when it is no file any more.
  std::optional<std::vector<std::uint8_t>> now;
  // The line the first look prints, with {path}, {old} and {new} filled in.
  std::string noticed;
};

std::string filled(std::string text, const fs::path& path, const std::string& old_hash, const std::string& new_hash) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{path}", path.string()}, {"{old}", short_of(old_hash)},
        {"{new}", short_of(new_hash)}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

TEST(SeedCatalogChanges, EachFileIsDescribedAsItIsNow) {
  ScratchDir dir;
  const std::vector<Change> changes = {
      {"grown.bin", [](const fs::path& p) { std::filesystem::resize_file(p, 460'000); },
       [] {
         auto bytes = ScratchDir::pattern_bytes(kListed);
         bytes.resize(460'000, 0);
         return bytes;
       }(),
       "[TORRENT] {path} changed: now 460000 bytes (hash: {new}, was {old})"},
      {"shrunk.bin", [](const fs::path& p) { std::filesystem::resize_file(p, 100'000); },
       [] {
         auto bytes = ScratchDir::pattern_bytes(kListed);
         bytes.resize(100'000);
         return bytes;
       }(),
       "[TORRENT] {path} changed: now 100000 bytes (hash: {new}, was {old})"},
      {"emptied.bin", [](const fs::path& p) { std::filesystem::resize_file(p, 0); }, std::vector<std::uint8_t>{},
       "[TORRENT] {path} changed: now 0 bytes (hash: {new}, was {old})"},
      {"rewritten.bin",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::in).write("\x5a", 1);
         // The clock may not have moved since the file was listed.
         set_mtime(p, 2'000'000'000);
       },
       [] {
         auto bytes = ScratchDir::pattern_bytes(kListed);
         bytes[0] = 0x5a;
         return bytes;
       }(),
       "[TORRENT] {path} changed: same size, same hash ({old}), new content"},
      {"replaced.bin",
       [](const fs::path& p) {
         const auto bytes = changed_bytes(kListed + 1);
         const fs::path fresh = p.string() + ".new";
         std::ofstream(fresh, std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
         fs::rename(fresh, p);
       },
       changed_bytes(kListed + 1), "[TORRENT] {path} changed: now 300001 bytes (hash: {new}, was {old})"},
      {"deleted.bin", [](const fs::path& p) { fs::remove(p); }, std::nullopt,
       "[TORRENT] {path} is no longer offered: cannot read it (No such file or directory)"},
      {"fifo.bin",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       std::nullopt, "[TORRENT] {path} is no longer offered: not a regular file (FIFO)"},
      {"looped.bin",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(p, p);
       },
       std::nullopt, "[TORRENT] {path} is no longer offered: symbolic link loop"},
  };

  torrent::HashingPool pool(2);
  SeedCatalog catalog(pool);
  const auto steady = dir.write_size("steady.bin", kListed);
  catalog.add({steady, {hash_of("steady.bin", kListed), "steady.bin", kListed}});
  for (const auto& c : changes) {
    const auto path = dir.write_size(c.name, kListed);
    set_mtime(path, 1'000'000'000);
    catalog.add({path, {hash_of(c.name, kListed), c.name, kListed}});
    // Hashed as listed, so that a stale cache would show.
    ASSERT_TRUE(metadata_of(catalog, hash_of(c.name, kListed))) << c.name;
  }
  const std::uint64_t changes_before = catalog.changes();
  for (const auto& c : changes) c.apply(dir.path() / c.name);

  SeedCatalog::Notes noticed;
  const auto listed = catalog.list_files_now(&noticed);
  EXPECT_EQ(noticed.size(), changes.size()) << all(noticed);
  // Six files changed their info hash or went away; the rewritten one kept it.
  EXPECT_EQ(catalog.changes(), changes_before + changes.size() - 1);
  EXPECT_EQ(catalog.list_files_now(&noticed), listed) << "nothing new to notice";
  EXPECT_EQ(noticed.size(), changes.size()) << all(noticed);

  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    const std::string old_hash = hash_of(c.name, kListed);
    const std::string new_hash = c.now ? hash_of(c.name, c.now->size()) : std::string();
    EXPECT_TRUE(has(noticed, filled(c.noticed, path, old_hash, new_hash))) << all(noticed);

    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const auto& f) { return f.filename == c.name; });
    if (!c.now) {
      EXPECT_EQ(entry, listed.end());
    } else {
      ASSERT_NE(entry, listed.end());
      EXPECT_EQ(*entry, (torrent::TorrentFileInfo{new_hash, c.name, c.now->size()}));
      // Metadata and pieces of the new info hash agree with each other and
      // with the file as it is now.
      const auto m = metadata_of(catalog, new_hash);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->file_size, c.now->size());
      EXPECT_EQ(m->pieces, *torrent::piece_hashes(*c.now));
      std::vector<std::uint8_t> joined;
      for (std::uint64_t i = 0; i < m->pieces.size(); ++i) {
        std::promise<std::optional<std::vector<std::uint8_t>>> promise;
        catalog.read_piece(new_hash, i, [&promise](auto data) { promise.set_value(std::move(data)); });
        const auto piece = promise.get_future().get();
        ASSERT_TRUE(piece) << i;
        joined.insert(joined.end(), piece->begin(), piece->end());
      }
      EXPECT_TRUE(joined == *c.now);
      EXPECT_FALSE(catalog.read_piece(new_hash, m->pieces.size()));
    }
    if (new_hash == old_hash) continue;

    // The old info hash: nothing, each time with the reason.
    const std::string refused =
        c.now ? fmt::format("[TORRENT] \u2717 No data for {}: {} has changed (now {} bytes, hash: {})",
                            short_of(old_hash), path.string(), c.now->size(), short_of(new_hash))
              : fmt::format("[TORRENT] \u2717 No data for {}: {} is gone", short_of(old_hash), path.string());
    SeedCatalog::Notes lines;
    EXPECT_FALSE(catalog.offered_now(old_hash, &lines));
    EXPECT_FALSE(catalog.cached_metadata(old_hash, &lines));
    EXPECT_FALSE(catalog.read_piece(old_hash, 0, &lines));
    EXPECT_EQ(lines, SeedCatalog::Notes(3, refused));
    EXPECT_FALSE(metadata_of(catalog, old_hash));
    EXPECT_EQ(catalog.find(old_hash), nullptr);
  }
  EXPECT_TRUE(catalog.find(hash_of("steady.bin", kListed)));
}

// A file that went away and came back, with another size or its old one, is
// offered again; a FIFO in its place never holds a reader.
TEST(SeedCatalogChanges, AFileThatComesBackIsOfferedAgain) {
  ScratchDir dir;
  const auto path = dir.write_size("back.bin", 70'000);
  SeedCatalog catalog;
  catalog.add({path, {hash_of("back.bin", 70'000), "back.bin", 70'000}});
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  SeedCatalog::Notes lines;
  EXPECT_FALSE(catalog.read_piece(hash_of("back.bin", 70'000), 0, &lines));
  EXPECT_EQ(lines.size(), 2u) << "noticed, and refused";
  EXPECT_TRUE(catalog.list_files_now().empty());
  for (const std::size_t size : {std::size_t{5}, std::size_t{70'000}}) {
    fs::remove(path);
    dir.write_size("back.bin", size);
    lines.clear();
    const auto listed = catalog.list_files_now(&lines);
    const std::string hash = hash_of("back.bin", size);
    EXPECT_EQ(listed, (std::vector<torrent::TorrentFileInfo>{{hash, "back.bin", size}}));
    EXPECT_EQ(lines, SeedCatalog::Notes{fmt::format("[TORRENT] {} is offered again: {} bytes (hash: {})",
                                                    path.string(), size, short_of(hash))});
    const auto m = metadata_of(catalog, hash);
    ASSERT_TRUE(m) << size;
    EXPECT_EQ(m->pieces, *torrent::piece_hashes(ScratchDir::pattern_bytes(size)));
    fs::remove(path);
    EXPECT_TRUE(catalog.list_files_now(&lines).empty());
  }
}

}  // namespace
