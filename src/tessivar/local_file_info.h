#pragma once

#include <filesystem>
#include <optional>

#include "tessivar/torrent_message.h"

namespace tessivar {

// The file-list entry of a local file from its metadata alone (symbolic links
// followed); no byte of the file is read. Nothing when the metadata cannot be
// read or the path has no last component.
std::optional<TorrentFileInfo> create_torrent_file_info(const std::filesystem::path& path);

}  // namespace tessivar
