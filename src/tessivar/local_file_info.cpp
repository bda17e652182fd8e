/*
 * Builds a file-list entry from stat's size and the path's file-name text alone: the info hash is
 * derived from name and size, so no byte of the file is read. It yields nothing when stat, the
 * name conversion or the hash fails.
 */
#include "tessivar/local_file_info.h"

#include <sys/stat.h>

#include "torrent/file_name.h"
#include "torrent/hash.h"

namespace tessivar {

std::optional<torrent::TorrentFileInfo> create_torrent_file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto filename = torrent::file_name_text(path);
  if (!filename) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto hash = torrent::info_hash(*filename, size);
  if (!hash) return std::nullopt;
  return torrent::TorrentFileInfo{std::move(*hash), std::move(*filename), size};
}

}  // namespace tessivar
