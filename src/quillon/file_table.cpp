#include "quillon/file_table.h"

#include <fmt/format.h>

#include "console/console_line.h"
#include "torrent/file_name.h"
#include "torrent/hash.h"
#include "torrent/piece_hashing.h"
#include "torrent/seed_listing.h"

namespace quillon {

namespace fs = std::filesystem;

std::expected<Quillon, std::error_code> Quillon::create(std::string share_dir, torrent::HashingPool& pool) {
  std::error_code ec;
  if (!share_dir.empty()) {
    fs::create_directories(share_dir, ec);
    if (ec) return std::unexpected(ec);
  }
  Quillon table{fs::path(share_dir), pool};
  const fs::file_status dir_status = fs::status(table.share_dir_, ec);
  if (ec || !fs::exists(dir_status)) return table;  // gone since, or never named: nothing to share

  fs::directory_iterator it(table.share_dir_, ec);
  if (ec) return std::unexpected(ec);
  // A failed step ends the iteration with `ec` set.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!torrent::seedable_or_skipped(path)) continue;
    // Read once, in pieces, to hash it; nothing of the content is kept.
    auto hashes = torrent::hash_file_pieces_now(pool, path);
    if (!hashes) {
      torrent::skipped_unreadable(path, hashes.error());
      continue;
    }
    // A listed entry always has a last component.
    std::string filename = torrent::file_name_text(path).value_or(std::string());
    const std::uint64_t size = (*hashes)->stamp.size;
    auto info_hash = torrent::info_hash(filename, size);
    if (!info_hash) return std::unexpected(std::make_error_code(std::errc::not_supported));
    table.files_->add(torrent::SeededFile{path, torrent::TorrentFileInfo{*info_hash, std::move(filename), size}},
                      std::move(*hashes));
  }
  if (ec) torrent::listing_ended(table.share_dir_, ec);
  corvane::print_line(fmt::format("[TORRENT] Loaded {} file(s) for sharing", table.size()));
  return table;
}

std::vector<torrent::TorrentFileInfo> Quillon::list_files() const { return files_->list_files_now(); }

}  // namespace quillon
