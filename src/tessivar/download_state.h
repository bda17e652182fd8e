#pragma once

// One shard file being fetched from a peer over "/torrent/1.0".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "torrent/message.h"

namespace tessivar {

struct DownloadState {
  // Where the metadata request and every piece request go; set once.
  std::optional<p2p::PeerId> source_peer;
  // The download's key in the node's table.
  std::string info_hash;
  std::string filename;  // "shard-<id>.gguf"
  std::filesystem::path target_path;
  // The last Metadata answer for this info hash.
  std::optional<torrent::TorrentMetadata> metadata;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pieces;
  std::uint64_t total_pieces = 0;     // 0 until metadata arrives
  std::uint64_t pieces_received = 0;  // distinct indexes stored
  // False while the key is a stand-in made from the file name, for a file
  // the node does not seed itself: the source's file list then tells the
  // key under which it offers the file.
  bool key_known = true;
};

}  // namespace tessivar
