#pragma once

#include <filesystem>
#include <optional>

#include "torrent/message.h"

namespace tessivar {

// The file-list entry of a local file from its metadata alone (symbolic links
// followed); no byte of the file is read. Nothing when the metadata cannot be
// read or the path has no last component.
std::optional<torrent::TorrentFileInfo> create_torrent_file_info(const std::filesystem::path& path);

}  // namespace tessivar
