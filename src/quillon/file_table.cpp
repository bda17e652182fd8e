#include "quillon/file_table.h"

#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"
#include "quillon/piece_reader.h"
#include "base/contained_path.h"
#include "torrent/file_name.h"
#include "torrent/hash.h"

namespace quillon {

namespace fs = std::filesystem;

std::expected<Quillon, std::error_code> Quillon::create(std::string share_dir) {
  std::error_code ec;
  if (!share_dir.empty()) {
    fs::create_directories(share_dir, ec);
    if (ec) return std::unexpected(ec);
  }
  Quillon table{fs::path(share_dir)};
  const fs::file_status dir_status = fs::status(table.share_dir_, ec);
  if (ec || !fs::exists(dir_status)) return table;  // gone since, or never named: nothing to share

  const fs::path canonical_dir = fs::canonical(table.share_dir_, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(table.share_dir_, ec);
  if (ec) return std::unexpected(ec);
  // A failed step ends the iteration with `ec` set.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::status(path, status_ec))) continue;
    if (fs::is_symlink(fs::symlink_status(path, status_ec)) && !corvane::resolves_inside(canonical_dir, path)) {
      corvane::print_line(fmt::format("[TORRENT] Skipping {}: symbolic link leads outside the share directory",
                                      corvane::log_text(path.native())));
      continue;
    }

    auto content = read_pieces(path);
    if (!content) return std::unexpected(content.error());
    // A listed entry always has a last component.
    std::string filename = torrent::file_name_text(path).value_or(std::string());
    auto info_hash = torrent::info_hash(filename, content->size);
    if (!info_hash) return std::unexpected(std::make_error_code(std::errc::not_supported));

    TorrentFile file{
        .path = path,
        .metadata =
            torrent::TorrentMetadata{
                .info_hash = *info_hash,
                .filename = std::move(filename),
                .file_size = content->size,
                .piece_size = torrent::TORRENT_PIECE_SIZE,
                .pieces = std::move(content->piece_hashes),
                .announce = {},
            },
        .piece_data = std::move(content->pieces),
        .content = std::move(content->content),
    };
    table.files_.insert_or_assign(*info_hash, std::move(file));
  }
  if (ec) return std::unexpected(ec);
  corvane::print_line(fmt::format("[TORRENT] Loaded {} file(s) for sharing", table.files_.size()));
  return table;
}

std::vector<torrent::TorrentFileInfo> Quillon::list_files() const {
  std::vector<torrent::TorrentFileInfo> out;
  out.reserve(files_.size());
  for (const auto& [hash, file] : files_) {
    out.push_back({file.metadata.info_hash, file.metadata.filename, file.metadata.file_size});
  }
  return out;
}

const TorrentFile* Quillon::find(const std::string& info_hash) const {
  const auto it = files_.find(info_hash);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace quillon
