#pragma once

// The shard node as a seeder: answers to "/torrent/1.0" requests for the
// files found by the seeding scan. Nothing is cached: every request reads the
// file in the shards directory as it is now. A request that cannot be
// answered (unknown info hash, unreadable file, a piece past the end, a
// response variant sent as a request) gets no answer and no log line.

#include <optional>

#include <asio/awaitable.hpp>

#include "p2p/request_response/response_channel.h"
#include "tessivar/node_state_lock.h"
#include "torrent/message.h"

namespace tessivar {

using FileReplyChannel = p2p::ResponseChannel<torrent::TorrentMessage>;

// The answer to `request` from the node's seeded files, if there is one.
std::optional<torrent::TorrentMessage> answer_file_request(const ShardNodeState& state, const torrent::TorrentMessage& request);

// The event loop's entry for one inbound request: takes the write lock,
// answers or drops the channel, and lets the lock go. Never fails.
asio::awaitable<void> handle_file_request(SharedNodeState state, torrent::TorrentMessage request, FileReplyChannel channel);

}  // namespace tessivar
