#pragma once

// Small helpers of the catalog and file-serving tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "torrent/hash.h"
#include "torrent/seed_catalog.h"

namespace torrent_test {

inline std::string hash_of(const std::string& name, std::uint64_t size) { return *torrent::info_hash(name, size); }

// Asks for the metadata and waits for it, however it comes.
inline std::optional<torrent::TorrentMetadata> metadata_of(torrent::SeedCatalog& catalog,
                                                           const std::string& info_hash) {
  std::promise<std::optional<torrent::TorrentMetadata>> promise;
  auto result = promise.get_future();
  catalog.metadata(info_hash, [&promise](auto m) { promise.set_value(std::move(m)); });
  return result.get();
}

inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace torrent_test
