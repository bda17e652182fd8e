#pragma once

// The file-seeding server's table of shared files: every regular file of the
// share directory, read once at start-up and served from memory afterwards.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "quillon/torrent_file.h"
#include "torrent/message.h"

namespace quillon {

class Quillon {
 public:
  // Creates the share directory (and its parents) when missing, then reads
  // and hashes every regular file directly in it. The first failure to
  // create, list or read ends construction with the system's error; no
  // partial table is returned. A symbolic link is followed only to a target
  // inside the directory; one leading outside is skipped with a line.
  static std::expected<Quillon, std::error_code> create(std::string share_dir);

  const std::filesystem::path& share_dir() const { return share_dir_; }

  // Entries keyed by info hash. Iteration order is unspecified but fixed for
  // the life of the table, which never changes.
  const std::unordered_map<std::string, TorrentFile>& files() const { return files_; }

  std::vector<torrent::TorrentFileInfo> list_files() const;

  // Exact, case-sensitive look-up of a full info hash.
  const TorrentFile* find(const std::string& info_hash) const;

  std::size_t size() const { return files_.size(); }

 private:
  explicit Quillon(std::filesystem::path share_dir) : share_dir_(std::move(share_dir)) {}

  std::filesystem::path share_dir_;
  std::unordered_map<std::string, TorrentFile> files_;
};

}  // namespace quillon
