#pragma once

// The file-seeding server's table of shared files: every regular file of the
// share directory, hashed at start-up and described again whenever it is
// found changed (see SeedCatalog). Only names, sizes and piece hashes stay in
// memory; pieces are read from disk when asked for, so the memory held does
// not grow with the size of the shared files.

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
  // lead (the directory is the operator's own). Every other entry but a
  // subdirectory (a link loop, a dangling link, a FIFO, socket or device, a
  // file that cannot be read) is skipped with a line; a listing that fails
  // part-way keeps what it found. Fails only when the directory cannot be
  // created or opened. Files added to the directory later are not offered.
  static std::expected<Quillon, std::error_code> create(std::string share_dir,
                                                        torrent::HashingPool& pool = torrent::HashingPool::shared());

  const std::filesystem::path& share_dir() const { return share_dir_; }

  // One item per file offered, each looked at on disk first: a file that
  // changed is listed as it is now, one that is gone is not listed. The
  // order is that of the scan.
  std::vector<torrent::TorrentFileInfo> list_files() const;

  // Exact, case-sensitive look-up of a full info hash, as last described.
  std::shared_ptr<const torrent::SeededFile> find(const std::string& info_hash) const {
    return files_->find(info_hash);
  }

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
