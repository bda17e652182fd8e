#pragma once

// Reads one file whole, cut into torrent pieces, and hashes every piece.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quillon/file_content.h"

namespace quillon {

struct PiecedFile {
  std::uint64_t size = 0;  // bytes read
  std::shared_ptr<const FileContent> content;
  std::vector<std::span<const std::uint8_t>> pieces;  // views into content
  std::vector<std::string> piece_hashes;              // lowercase hex, one per piece
};

// Reads to end of file, whatever the size was when it was opened. Hashing runs
// on a second thread a few pieces behind the reads, so the disk and the SHA
// unit work at once. The error is the operating system's, unchanged.
std::expected<PiecedFile, std::error_code> read_pieces(const std::filesystem::path& path);

}  // namespace quillon
