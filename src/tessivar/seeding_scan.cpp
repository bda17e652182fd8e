/*
 * Scans the shards directory in two passes. The first checks the four fixed names shard-0.gguf to
 * shard-3.gguf one by one; each must be a regular, readable file. The second lists the directory
 * for other GGUF names. Each accepted file goes through offer: its entry goes into the returned
 * table keyed by info hash, and its real path into the catalog. The per-pass counts feed the
 * summary printed between two rule lines. Because the info hash comes from name and size, two
 * files only clash in the table when they share both.
 */
#include "tessivar/seeding_scan.h"

#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"
#include "tessivar/local_file_info.h"
#include "torrent/log_text.h"
#include "torrent/seed_listing.h"
#include "base/utf8.h"

namespace tessivar {

namespace fs = std::filesystem;

namespace {

// Covers the names shard-0 to shard-3, matching the "(0-3): n/4" summary line.
constexpr int kPrimaryShards = 4;

std::string rule_line() {
  std::string line = "[TORRENT] ";
  // The "[TORRENT] " prefix is followed by 75 box-drawing characters.
  for (int i = 0; i < 75; ++i) line += "\u2550";
  return line;
}

// Offers the file: its wire entry in `files`, its real path in `seeded`.
void offer(TorrentFileTable& files, torrent::SeedCatalog& seeded, const fs::path& path,
           torrent::TorrentFileInfo info) {
  // The catalog gets its copy first because info is moved into the table afterwards; the key is
  // copied out before that move for the same reason.
  seeded.add(torrent::SeededFile{path, info});
  std::string key = info.info_hash;
  // insert_or_assign lets an entry with the same hash replace the earlier one. The listing pass
  // skips such duplicates before reaching this point.
  files.insert_or_assign(std::move(key), std::move(info));
}

bool is_primary_shard_name(std::string_view name) {
  for (int i = 0; i < kPrimaryShards; ++i) {
    if (name == fmt::format("shard-{}.gguf", i)) return true;
  }
  return false;
}

}  // namespace

bool is_padded_primary_shard_name(std::string_view name) {
  // Example: "shard-02.gguf" and "shard-+3.gguf" match, while "shard-12.gguf" (first character not
  // '0' or '+') and "shard-04.gguf" (digit above 3) do not.
  if (name.size() != 13 || !name.starts_with("shard-") || !name.ends_with(".gguf")) return false;
  if (!corvane::is_valid_utf8(name)) return false;
  const char a = name[6];
  const char b = name[7];
  const bool digit_b = b >= '0' && b <= '3';
  return digit_b && (a == '0' || a == '+');
}

bool has_gguf_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at position 0 is a hidden name, not an extension. So ".gguf" is rejected, "a.gguf" is
  // accepted, and "a.GGUF" and "a.gguf.bak" are rejected because the comparison is exact and uses
  // the last dot.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "gguf";
}

TorrentFileTable seeding_scan(const fs::path& shards_dir, torrent::SeedCatalog& seeded) {
  TorrentFileTable files;
  std::error_code ec;
  const fs::file_status dir_status = fs::status(shards_dir, ec);
  // With the directory absent or its status unreadable, the scan returns an empty table and prints
  // no summary.
  if (ec || !fs::exists(dir_status)) {
    corvane::print_line(
        fmt::format("[TORRENT] Shards directory does not exist: {}", corvane::log_text(shards_dir.native())));
    return files;
  }

  int primary = 0;
  for (int i = 0; i < kPrimaryShards; ++i) {
    const fs::path path = shards_dir / fmt::format("shard-{}.gguf", i);
    std::error_code status_ec;
    // Only a regular file is a shard file: anything else could not be served.
    if (!fs::is_regular_file(fs::status(path, status_ec))) {
      corvane::print_line(
          fmt::format("[TORRENT] \u26a0\ufe0f  Primary shard file not found: {}", corvane::log_text(path.native())));
      continue;
    }
    // A primary that fails the read check or whose entry cannot be built is not counted in the
    // summary.
    if (!torrent::readable_or_skipped(path)) continue;
    auto info = create_torrent_file_info(path);
    if (!info) continue;
    corvane::print_line(fmt::format("[TORRENT] \u2713 Seeding primary shard: {} (hash: {})",
                                    corvane::log_text(info->filename), torrent::short_hash(info->info_hash)));
    offer(files, seeded, path, std::move(*info));
    ++primary;
  }

  // If the listing cannot start, the primaries already found are returned without the summary
  // lines.
  fs::directory_iterator it(shards_dir, ec);
  if (ec) {
    corvane::print_error_line(fmt::format("[TORRENT] Failed to scan shards directory: {}", ec.message()));
    return files;
  }
  int additional = 0;
  // A failed step of the listing itself ends it; the files found so far stay.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    // Padded names that would shadow a primary are never offered, and neither is any name without
    // a .gguf extension.
    if (!has_gguf_extension(name) || is_padded_primary_shard_name(name)) continue;
    // Already looked at as a primary shard, offered or skipped there.
    if (is_primary_shard_name(name)) continue;
    // A GGUF name that is no readable regular file (a link loop, a dangling
    // link, a FIFO) is skipped with a line.
    if (!torrent::seedable_or_skipped(path)) continue;
    auto info = create_torrent_file_info(path);
    // A file whose info hash is already in the table is skipped without a line.
    if (!info || files.contains(info->info_hash)) continue;
    corvane::print_line(fmt::format("[TORRENT] Found additional GGUF file to seed: {} (hash: {})",
                                    corvane::log_text(info->filename), torrent::short_hash(info->info_hash)));
    offer(files, seeded, path, std::move(*info));
    ++additional;
  }
  // The listing error is reported after the loop, and the summary is still printed for what was
  // found.
  if (ec) torrent::listing_ended(shards_dir, ec);

  const std::string rule = rule_line();
  corvane::print_line(rule);
  corvane::print_line("[TORRENT] Torrent seeding complete:");
  corvane::print_line(fmt::format("[TORRENT]   Primary shards (0-3): {}/4 seeded", primary));
  corvane::print_line(fmt::format("[TORRENT]   Additional files: {} seeded", additional));
  corvane::print_line(fmt::format("[TORRENT]   Total files available for seeding: {}", files.size()));
  corvane::print_line(rule);
  return files;
}

}  // namespace tessivar
