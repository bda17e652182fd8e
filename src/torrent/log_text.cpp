/*
 * Formats torrent values for log lines: shortened hashes, and file sizes in binary megabytes and
 * gigabytes.
 */
#include "torrent/log_text.h"

#include <fmt/format.h>

namespace torrent {

std::string_view short_hash(std::string_view hash) {
  constexpr std::size_t kShownCharacters = 16;
  std::size_t end = 0;
  for (std::size_t chars = 0; end < hash.size() && chars < kShownCharacters; ++chars) {
    // Skips UTF-8 continuation bytes, so a multi-byte character counts once and is never cut; at
    // most 16 characters are kept.
    ++end;
    while (end < hash.size() && (static_cast<unsigned char>(hash[end]) & 0xc0) == 0x80) ++end;
  }
  return hash.substr(0, end);
}

std::string format_file_size(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  const double gb = mb / 1024.0;
  // One MB here is 1048576 bytes, so 1.5 GiB prints "1.50 GB (1536.00 MB)".
  if (gb >= 1.0) return fmt::format("{:.2f} GB ({:.2f} MB)", gb, mb);
  return fmt::format("{:.2f} MB", mb);
}

std::string format_megabytes(std::uint64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace torrent
