#pragma once

// The file-seeding server's table of shared files: every regular file of the
// share directory, hashed once at start-up. Only names, sizes and piece hashes
// stay in memory; pieces are read from disk when asked for, so the memory
// held does not grow with the size of the shared files.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "torrent/message.h"
#include "torrent/seed_catalog.h"

namespace quillon {

class Quillon {
 public:
  // Creates the share directory (and its parents) when missing, then hashes
  // every regular file directly in it, symbolic links followed wherever they
  // lead (the directory is the operator's own). A file that cannot be read is
  // skipped with a line; a listing that fails part-way keeps what it found.
  // Fails only when the directory cannot be created or opened.
  static std::expected<Quillon, std::error_code> create(std::string share_dir,
                                                        torrent::HashingPool& pool = torrent::HashingPool::shared());

  const std::filesystem::path& share_dir() const { return share_dir_; }

  // One item per file; the order is unspecified but the same for every call,
  // since the table never changes.
  std::vector<torrent::TorrentFileInfo> list_files() const;

  // Exact, case-sensitive look-up of a full info hash.
  const torrent::SeededFile* find(const std::string& info_hash) const { return files_->find(info_hash); }

  std::size_t size() const { return files_->size(); }

  // Where answers come from: the files' real paths and cached piece hashes.
  const std::shared_ptr<torrent::SeedCatalog>& files() const { return files_; }

 private:
  Quillon(std::filesystem::path share_dir, torrent::HashingPool& pool)
      : share_dir_(std::move(share_dir)), files_(std::make_shared<torrent::SeedCatalog>(pool)) {}

  std::filesystem::path share_dir_;
  std::shared_ptr<torrent::SeedCatalog> files_;
};

}  // namespace quillon
