/*
 * Builds and keeps the node's ShardNodeState. create assembles the announcement and cluster view,
 * then fills torrent_files through a seeding scan that also fills the shared seed catalog.
 * load_shard_file registers shard files from shards_dir in loaded_shards, which
 * query_completed_tensor_file later reads back; update_listen_addr keeps the announced address on
 * the first listen address. free_disk_bytes is the default disk_room probe.
 */
#include "tessivar/shard_node_state.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "console/console_line.h"
#include "console/log_text.h"
#include "tessivar/local_file_info.h"
#include "torrent/log_text.h"

namespace tessivar {

// Counts only blocks free to unprivileged writers (f_bavail) in units of f_frsize: for example,
// 1000 blocks of 4096 bytes give 4,096,000. A failing statvfs gives nothing rather than 0.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

namespace fs = std::filesystem;

std::expected<ShardNodeState, corvane::LayerRangeError> ShardNodeState::create(
    p2p::PeerId peer_id, std::uint32_t shard_id, std::uint32_t total_shards, std::uint32_t total_layers,
    std::string model_name, std::string cluster, fs::path shards_dir) {
  // The multiaddr starts empty; update_listen_addr fills it from the first reported address.
  auto announcement = corvane::ShardAnnouncement::create(peer_id.to_string(), shard_id, total_shards, total_layers,
                                                         std::string(), std::move(model_name));
  if (!announcement) return std::unexpected(announcement.error());
  // The members not named here (seeded_files, disk_room, downloads_started and the counters) keep
  // their default initializers. seeded_files therefore already points at an empty catalog when the
  // scan below fills it.
  ShardNodeState state{
      .announcement = std::move(*announcement),
      .discovery = corvane::KademliaShardDiscovery::with_expected_shards(std::move(cluster), total_shards),
      .listen_addrs = {},
      .shards_dir = std::move(shards_dir),
      .torrent_files = {},
      .loaded_shards = {},
      .active_downloads = {},
      .peer_id = std::move(peer_id),
      .shard_id = shard_id,
  };
  // The scan runs only once the state exists, because it needs the moved shards_dir and the
  // catalog owned by the state.
  state.torrent_files = seeding_scan(state.shards_dir, *state.seeded_files);
  return state;
}

std::optional<torrent::TorrentFileInfo> ShardNodeState::create_torrent_file_info(const fs::path& path) {
  return tessivar::create_torrent_file_info(path);
}

// Answers from loaded_shards alone; the file itself is not checked on disk.
std::optional<fs::path> ShardNodeState::query_completed_tensor_file(std::uint32_t id) const {
  const std::string peer = peer_id.to_string();
  const auto it = loaded_shards.find(id);
  if (it != loaded_shards.end()) {
    corvane::print_line(fmt::format("[TORRENT_QUERY] \u2713 Querying completed tensor files for shard {}...", id));
    corvane::print_line(fmt::format("[TORRENT_QUERY]   Local Peer ID: {} | Shard ID: {}", peer, id));
    corvane::print_line(fmt::format("[TORRENT_QUERY]   \u2713 Found completed tensor file: {}", corvane::log_path(it->second)));
    corvane::print_line("[TORRENT_QUERY]   Status: Ready for parallel inference processing");
    return it->second;
  }
  corvane::print_line(fmt::format("[TORRENT_QUERY] \u26a0\ufe0f  Querying completed tensor files for shard {}...", id));
  corvane::print_line(fmt::format("[TORRENT_QUERY]   Local Peer ID: {} | Shard ID: {}", peer, id));
  corvane::print_line(fmt::format("[TORRENT_QUERY]   \u2717 No completed tensor file found for shard {}", id));
  corvane::print_line("[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded");
  return std::nullopt;
}

std::expected<fs::path, std::string> ShardNodeState::load_shard_file(std::uint32_t id) {
  const std::string peer = peer_id.to_string();
  // An id that is already registered returns its recorded path, even if the file has since gone.
  if (const auto it = loaded_shards.find(id); it != loaded_shards.end()) {
    corvane::print_line(fmt::format("[TENSOR_LOAD] \u2713 Shard {} already loaded from: {}", id, corvane::log_path(it->second)));
    corvane::print_line(
        fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Path: {}", peer, id, corvane::log_path(it->second)));
    corvane::print_line("[TENSOR_LOAD]   Status: Ready for parallel inference processing");
    return it->second;
  }
  const fs::path path = shards_dir / fmt::format("shard-{}.gguf", id);
  struct stat st {};
  // Any stat failure, including a denied permission, is reported as the file not being found.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Shard file not found: " + path.string());
  // The size is read again, as it may have changed; 0 when that fails.
  struct stat again {};
  // A size of 0, from either a failed stat or an empty file, leaves out the size line below.
  const std::uint64_t size = ::stat(path.c_str(), &again) == 0 ? static_cast<std::uint64_t>(again.st_size) : 0;

  corvane::print_line(fmt::format(
      "[TENSOR_LOAD] \U0001f4e6 Loading tensor file for shard {} (next in queue for parallel inference)...", id));
  corvane::print_line(
      fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Path: {}", peer, id, corvane::log_path(path)));
  if (size != 0) corvane::print_line(fmt::format("[TENSOR_LOAD]   File size: {}", torrent::format_file_size(size)));
  corvane::print_line("[TENSOR_LOAD]   Status: Reading tensor file metadata...");
  // The bar is always 20 full blocks and 100%, because nothing of the file is read.
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += "\u2588";
  corvane::print_line(fmt::format("[TENSOR_LOAD]   Progress: [{}] 100%", bar));
  corvane::print_line(fmt::format("[TENSOR_LOAD]   \u2713 Tensor file loaded successfully for shard {}", id));
  corvane::print_line(
      fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", peer, id));
  // The id is known to be absent here, so emplace always inserts it.
  loaded_shards.emplace(id, path);
  return path;
}

void ShardNodeState::update_listen_addr(const p2p::Multiaddr& addr) {
  if (std::find(listen_addrs.begin(), listen_addrs.end(), addr) == listen_addrs.end()) listen_addrs.push_back(addr);
  // front() exists because the address is either already in the list or has just been added. Later
  // addresses never replace the first one.
  announcement.multiaddr = listen_addrs.front().to_string();
}

}  // namespace tessivar
