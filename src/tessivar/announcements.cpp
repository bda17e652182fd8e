#include "tessivar/announcements.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "console/console_line.h"
#include "discovery/dht_keys.h"
#include "json/writer.h"
#include "discovery/kademlia_shard_discovery.h"
#include "console/log_text.h"
#include "node/record_republish.h"
#include "tessivar/console_block.h"
#include "torrent/log_text.h"
#include "base/unix_time.h"

namespace tessivar {
namespace {

using corvane::print_error_line;
using corvane::print_line;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The announcement as it stands, dated now: the record counts as fresh for
// its readers from the moment it is stored, however long the node has run.
// The same copy goes into our own view, so our shard counts in the pipeline
// we see for as long as it counts for our peers.
p2p::kad::Record announcement_record(ShardNodeState& state) {
  corvane::ShardAnnouncement announcement = state.announcement;
  announcement.timestamp = corvane::unix_seconds_now();
  state.discovery.record_own_announcement(announcement);
  auto record = state.discovery.create_announcement_record(announcement);
  return p2p::kad::Record{std::move(record.key), std::move(record.value), std::nullopt};
}

asio::awaitable<p2p::kad::Record> take_announcement_record(NodeContext& ctx) {
  auto state = co_await ctx.state->write();
  co_return announcement_record(*state);
}

// Clears a pending re-announcement, saying so; whether one was pending.
bool take_reannounce_pending(ShardNodeState& state) {
  if (!state.reannounce_pending) return false;
  state.reannounce_pending = false;
  print_line("[DHT] Re-announcing after shard load...");
  return true;
}

void look_up_other_shards(NodeContext& ctx) {
  for (const auto shard : shards_to_look_up(ctx.total_shards, ctx.shard_id)) {
    ctx.behaviour.kademlia->get_record(bytes_of(corvane::shard_key(ctx.cluster, shard)));
  }
}

void print_block_end(std::string_view tag) {
  print_line(rule_line(tag));
  print_line("");
}

void register_torrent_files(NodeContext& ctx, LoopState& loop, const std::vector<torrent::TorrentFileInfo>& files) {
  // Set first: a refused store is never retried.
  loop.torrent_files_registered = true;
  print_line(fmt::format("[TORRENT] Registering {} torrent file(s) in DHT for auto-propagation...", files.size()));
  const std::string peer_id = ctx.peer_id.to_string();
  std::vector<p2p::kad::Record> registered;
  for (const auto& file : files) {
    p2p::kad::Record record{bytes_of(file.info_hash), bytes_of(torrent_file_record_json(file, peer_id)), std::nullopt};
    const std::string name = corvane::log_text(file.filename);
    auto stored = ctx.behaviour.kademlia->put_record(record);
    if (!stored) {
      print_error_line(
          fmt::format("[TORRENT] \u26a0\ufe0f  Failed to register torrent file {} in DHT: {}", name, stored.error()));
      continue;
    }
    registered.push_back(std::move(record));
    print_line(fmt::format("[TORRENT] \u2713 Registered torrent file in DHT: {} (hash: {})", name,
                           torrent::short_hash(file.info_hash)));
  }
  print_line("[TORRENT] \u2713 All torrent files registered in DHT - auto-propagation enabled");
  corvane::keep_republished(ctx.swarm.executor(), ctx.behaviour.kademlia, std::move(registered));
}

// `own_shard_loaded` is set for the block of an announcement proper, which
// shows the layers and whether our shard is loaded; the forced block shows
// neither.
void print_announced_block(const NodeContext& ctx, std::string_view headline, std::optional<bool> own_shard_loaded) {
  print_line("");
  print_line(rule_line("DHT"));
  print_line(fmt::format("[DHT] {}", headline));
  print_line(fmt::format("[DHT]   Cluster: {}", corvane::log_text(ctx.cluster)));
  print_line(fmt::format("[DHT]   Shard ID: {}", ctx.shard_id));
  print_line(fmt::format("[DHT]   Peer ID: {}", ctx.peer_id));
  if (own_shard_loaded) {
    print_line(fmt::format("[DHT]   Layers: {}-{}", ctx.layers.layer_start, ctx.layers.layer_end));
    print_line(*own_shard_loaded ? "[DHT]   Shard Status: \u2713 LOADED AND READY"
                                 : "[DHT]   Shard Status: \u26a0\ufe0f  NOT LOADED - WAITING FOR LOAD_SHARD");
  }
  print_block_end("DHT");
}

// Stores the announcement with its block, then looks up the other shards,
// whether the store was taken or not.
asio::awaitable<void> store_announcement(NodeContext& ctx, LoopState& loop) {
  std::optional<p2p::kad::Record> record;
  bool loaded = false;
  {
    auto state = co_await ctx.state->write();
    loaded = state->loaded_shards.contains(ctx.shard_id);
    if (loaded) {
      print_line(fmt::format("[DHT] \u2713 Announcing with shard {} loaded", ctx.shard_id));
    } else {
      print_line(fmt::format(
          "[DHT] \u26a0\ufe0f  Announcing node without shard loaded (shard {}), waiting for LOAD_SHARD command",
          ctx.shard_id));
    }
    record = announcement_record(*state);
  }

  auto stored = ctx.behaviour.kademlia->put_record(std::move(*record));
  if (!stored) {
    print_error_line(fmt::format("[DHT] \u274c Failed to announce shard: {}", stored.error()));
  } else {
    print_announced_block(ctx, fmt::format("\u2713\u2713\u2713 ANNOUNCED SHARD {} TO DHT \u2713\u2713\u2713", ctx.shard_id),
                          loaded);
    loop.shard_announced = true;
  }
  look_up_other_shards(ctx);
}

}  // namespace

std::string torrent_file_record_json(const torrent::TorrentFileInfo& file, const std::string& peer_id) {
  std::string out = "{\"filename\":";
  corvane::json::append_string(out, file.filename);
  out += ",\"info_hash\":";
  corvane::json::append_string(out, file.info_hash);
  out += ",\"peer_id\":";
  corvane::json::append_string(out, peer_id);
  out += ",\"size\":";
  corvane::json::append_unsigned(out, file.size);
  out += '}';
  return out;
}

std::vector<std::uint32_t> shards_to_look_up(std::uint32_t total_shards, std::uint32_t own_shard_id) {
  // The cluster view keeps at most this many shard ids, so looking up more
  // would only flood the DHT (a mistyped count could mean billions).
  constexpr std::size_t bound = corvane::KademliaShardDiscovery::kMaxShardIds;
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < total_shards && out.size() < bound; ++i) {
    if (i != own_shard_id) out.push_back(i);
  }
  return out;
}

asio::awaitable<void> announce_shard(NodeContext& ctx, LoopState& loop) {
  bool store = false;
  std::vector<torrent::TorrentFileInfo> files;
  {
    auto state = co_await ctx.state->write();
    store = !loop.shard_announced || state->reannounce_pending;
    files.reserve(state->torrent_files.size());
    for (const auto& entry : state->torrent_files) files.push_back(entry.second);
    (void)take_reannounce_pending(*state);
  }

  if (!files.empty() && !loop.torrent_files_registered) register_torrent_files(ctx, loop, files);
  if (!store) co_return;
  co_await store_announcement(ctx, loop);
}

asio::awaitable<void> refresh_announcement(NodeContext& ctx, LoopState& loop) {
  if (!loop.shard_announced) co_return;
  // A shard loaded since the last announcement is announced here, with its
  // block, rather than waiting for a routing-table update that a settled
  // cluster may never bring.
  bool reannounce = false;
  {
    auto state = co_await ctx.state->write();
    reannounce = take_reannounce_pending(*state);
  }
  if (reannounce) {
    co_await store_announcement(ctx, loop);
    co_return;
  }
  auto record = co_await take_announcement_record(ctx);
  auto stored = ctx.behaviour.kademlia->put_record(std::move(record));
  if (!stored) {
    print_error_line(fmt::format("[DHT] Refresh failed: {}", stored.error()));
  } else {
    print_line("[DHT] \u21bb Refreshed shard announcement");
  }
  // Shards that joined after our last look are found within one interval.
  look_up_other_shards(ctx);
}

asio::awaitable<void> force_announcement(NodeContext& ctx, LoopState& loop) {
  if (loop.shard_announced) co_return;
  print_line("[DHT] \u26a0\ufe0f  No RoutingUpdated received after 15s, forcing announcement...");
  auto record = co_await take_announcement_record(ctx);
  auto stored = ctx.behaviour.kademlia->put_record(std::move(record));
  if (!stored) {
    print_error_line(fmt::format("[DHT] \u274c Forced announcement failed: {}", stored.error()));
    co_return;
  }
  print_announced_block(
      ctx, fmt::format("\u2713\u2713\u2713 FORCED ANNOUNCEMENT - SHARD {} TO DHT \u2713\u2713\u2713", ctx.shard_id), std::nullopt);
  loop.shard_announced = true;
}

void handle_put_result(const p2p::kad::PutRecordFinished& result) {
  if (result.error) return;
  print_line("[DHT] \u2713 Shard announcement stored in DHT");
}

asio::awaitable<void> handle_shard_record(NodeContext& ctx, const p2p::kad::Record& record) {
  print_line("");
  print_line(rule_line("DISCOVERY"));
  print_line("[DISCOVERY] \U0001f50d Found shard record in DHT!");
  auto state = co_await ctx.state->write();
  const auto announcement = state->discovery.process_shard_record(record.key, record.value);
  if (announcement) {
    print_line("[DISCOVERY] \u2713 Processed shard announcement:");
    print_line(fmt::format("[DISCOVERY]   Shard ID: {}", announcement->shard_id));
    print_line(fmt::format("[DISCOVERY]   Peer ID: {}", shown_peer_text(announcement->peer_id)));
    print_line(fmt::format("[DISCOVERY]   Layers: {}-{}", announcement->layer_start, announcement->layer_end));
    print_line(fmt::format("[DISCOVERY]   Model: {}", shown_peer_text(announcement->model_name)));
    print_line(fmt::format("[DISCOVERY]   Multiaddr: {}", shown_peer_text(announcement->multiaddr)));
  }
  print_line(fmt::format("[PIPELINE] Status: {}", corvane::log_text(state->discovery.status().display())));
  print_block_end("DISCOVERY");
}

}  // namespace tessivar
