#pragma once

// Everything the shard node knows about itself between events: its own
// announcement, its view of the cluster, its listen addresses, what it offers
// over "/torrent/1.0", the shard files ready for inference and its request
// counters. One value per process, built before the network and shared behind
// the node's readers-writer lock; only the event loop touches it afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/kademlia_shard_discovery.h"
#include "discovery/layer_range.h"
#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "discovery/shard_announcement.h"
#include "tessivar/download_state.h"
#include "tessivar/seeding_scan.h"
#include "torrent/message.h"

namespace tessivar {

// Bytes an unprivileged writer may still use on the file system that holds
// `dir`; nothing when it cannot be told.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& dir);

struct ShardNodeState {
  // Built with an empty multiaddr; the first listen address reported becomes
  // the announced one.
  corvane::ShardAnnouncement announcement;
  corvane::KademliaShardDiscovery discovery;
  // In the order first reported, without duplicates.
  std::vector<p2p::Multiaddr> listen_addrs;
  std::filesystem::path shards_dir;
  // What the seeding scan found, keyed by info hash; final once create
  // returns.
  TorrentFileTable torrent_files;
  // The same files as they are served now: where each one really is, how it
  // is described now (a file that changed size has a new info hash here),
  // with its cached piece hashes. Shared with the hashing threads, which
  // answer a metadata request once the file is hashed.
  std::shared_ptr<torrent::SeedCatalog> seeded_files = std::make_shared<torrent::SeedCatalog>();
  // Shard files ready for inference; only ever added to.
  std::unordered_map<std::uint32_t, std::filesystem::path> loaded_shards;
  // Downloads in progress, keyed by info hash.
  std::unordered_map<std::string, DownloadState> active_downloads;
  // How a download learns the room left on the shards directory's disk.
  std::optional<std::uint64_t> (*disk_room)(const std::filesystem::path& dir) = free_disk_bytes;
  // Downloads created or restarted by start_download so far.
  std::uint64_t downloads_started = 0;
  p2p::PeerId peer_id;
  std::uint64_t total_requests = 0;
  std::uint64_t completed_requests = 0;
  std::uint32_t shard_id = 0;
  std::uint32_t active_requests = 0;
  bool reannounce_pending = false;

  // Builds the announcement and the cluster view, then runs the seeding scan
  // of the shards directory (whose problems are only logged). Fails only when
  // the shard numbers give no layer range (a total shard count of 0).
  static std::expected<ShardNodeState, corvane::LayerRangeError> create(p2p::PeerId peer_id, std::uint32_t shard_id,
                                                                        std::uint32_t total_shards,
                                                                        std::uint32_t total_layers,
                                                                        std::string model_name, std::string cluster,
                                                                        std::filesystem::path shards_dir);

  // The file-list entry of a local file, from its metadata alone.
  static std::optional<torrent::TorrentFileInfo> create_torrent_file_info(const std::filesystem::path& path);

  // The registered path of a loaded shard, printing what was found.
  std::optional<std::filesystem::path> query_completed_tensor_file(std::uint32_t id) const;

  // Registers shard-<id>.gguf of the shards directory as loaded and returns
  // its path; an id already registered keeps its path. The error text is
  // "Shard file not found: <path>". Nothing of the file is read.
  std::expected<std::filesystem::path, std::string> load_shard_file(std::uint32_t id);

  // Records a listen address; the announced address stays the first one.
  void update_listen_addr(const p2p::Multiaddr& addr);

  // Records a download of shard-<id>.gguf from `source` and returns its info
  // hash; a download of the same file already under way is kept as it is,
  // unless its source is gone or stopped answering and `source` is another
  // peer: the download then starts again from `source` under the same key,
  // keeping the pieces of its temporary file. Nothing is sent here, under
  // the lock: the program asks the source once the lock is free, or when a
  // connection to it is next established (shard_download.h).
  std::expected<std::string, std::string> start_download(std::uint32_t id, const p2p::PeerId& source);
};

}  // namespace tessivar
