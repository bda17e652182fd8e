#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "quillon/file_content.h"
#include "torrent/message.h"

namespace quillon {

// One shared file, whole in memory. piece_data[i] is piece i, a view of its
// own bytes, so that answering a piece copies exactly that piece;
// metadata.pieces[i] is its hash. The views stay valid as long as `content`,
// which copies of the entry share.
struct TorrentFile {
  std::filesystem::path path;  // the share directory joined with the name
  torrent::TorrentMetadata metadata;
  std::vector<std::span<const std::uint8_t>> piece_data;
  std::shared_ptr<const FileContent> content;
};

}  // namespace quillon
