#pragma once

// What start-up hands to the event loop: the connection manager with its
// behaviours, the shared node state, the node's own figures from the command
// line, and the loop's own state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/layer_range.h"
#include "p2p/identity/peer_id.h"
#include "p2p/swarm/swarm.h"
#include "tessivar/inference_queue.h"
#include "tessivar/node_state_lock.h"
#include "tessivar/shard_behaviour.h"
#include "tessivar/shard_download.h"

namespace tessivar {

using LoopClock = std::chrono::steady_clock;

// From the start of the DHT bootstrap to the forced announcement.
inline constexpr std::chrono::seconds kFallbackAnnounceDelay{15};

struct NodeContext {
  p2p::Swarm& swarm;
  ShardBehaviour& behaviour;
  SharedNodeState state;
  std::string cluster;
  p2p::PeerId peer_id;
  std::uint32_t shard_id = 0;
  std::uint32_t total_shards = 0;
  std::uint32_t total_layers = 0;
  std::uint64_t refresh_interval = 0;  // seconds
  corvane::LayerRange layers;          // our own, from the figures above
  // How the download handling's requests leave the node (torrent_sender).
  SendTorrentRequest send_torrent{};
};

// Owned by the loop; only the loop and the announcement routines touch it.
struct LoopState {
  LoopClock::time_point next_refresh_at;
  std::optional<LoopClock::time_point> fallback_announce_at;
  bool bootstrap_started = false;
  bool shard_announced = false;
  bool torrent_files_registered = false;
  // The inference runs, one at a time, and the tasks waiting for their turn.
  InferenceQueue inference;
};

// now + seconds, bounded so that a huge interval cannot overflow the clock.
LoopClock::time_point deadline_after(LoopClock::time_point now, std::uint64_t seconds);

}  // namespace tessivar
