#pragma once

// What the shard node writes into the DHT and what it does with what it reads
// back: its shard announcement (on routing-table updates, after a shard load,
// on the refresh deadline and once by force), one record per seeded file, and
// the announcements of the other shards of its cluster.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/kad/events.h"
#include "tessivar/node_context.h"
#include "torrent/message.h"

namespace tessivar {

// On every routing-table update.
asio::awaitable<void> announce_shard(NodeContext& ctx, LoopState& loop);
// On the refresh deadline, once a store has been accepted: stores again
// (announcing a shard loaded since the last announcement) and looks up the
// other shards.
asio::awaitable<void> refresh_announcement(NodeContext& ctx, LoopState& loop);
// On the forced-announcement deadline: stores unless already stored.
asio::awaitable<void> force_announcement(NodeContext& ctx, LoopState& loop);

void handle_put_result(const p2p::kad::PutRecordFinished& result);
asio::awaitable<void> handle_shard_record(NodeContext& ctx, const p2p::kad::Record& record);

// The DHT value of a seeded file: {"filename","info_hash","peer_id","size"},
// compact, in this order.
std::string torrent_file_record_json(const torrent::TorrentFileInfo& file, const std::string& peer_id);

// The shard numbers looked up after an announcement: every shard of the
// cluster but our own, in increasing order, at most
// KademliaShardDiscovery::kMaxShardIds of them.
std::vector<std::uint32_t> shards_to_look_up(std::uint32_t total_shards, std::uint32_t own_shard_id);

}  // namespace tessivar
