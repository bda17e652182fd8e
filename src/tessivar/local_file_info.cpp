#include "tessivar/local_file_info.h"

#include <sys/stat.h>

#include "tessivar/torrent_file_name.h"
#include "tessivar/torrent_hash.h"

namespace tessivar {

std::optional<TorrentFileInfo> create_torrent_file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto filename = file_name_text(path);
  if (!filename) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto hash = info_hash(*filename, size);
  if (!hash) return std::nullopt;
  return TorrentFileInfo{std::move(*hash), std::move(*filename), size};
}

}  // namespace tessivar
