#pragma once

// The shard node as a seeder: answers to "/torrent/1.0" requests for the
// files found by the seeding scan, each described by what it is now (see
// SeedCatalog): the file list, metadata and pieces agree, also for a file
// that grew, shrank or was replaced. Pieces are read from the file on disk by
// its real path, on the piece-reading threads; metadata comes from the piece
// hashes cached for the file's current content, hashed on the hashing threads
// when the cache is empty or stale, so the event loop never reads or hashes a
// file. A request that cannot be answered gets no answer: an unknown info
// hash, a piece past the end and a response variant sent as a request without
// a line, an outdated info hash, a file gone or unreadable with one.

#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "p2p/request_response/response_channel.h"
#include "tessivar/node_state_lock.h"
#include "torrent/message.h"

namespace tessivar {

using FileReplyChannel = p2p::ResponseChannel<torrent::TorrentMessage>;
// Takes the answer, or nothing when the request goes unanswered.
using FileReply = std::move_only_function<void(std::optional<torrent::TorrentMessage>)>;

// Answers `request` from the node's seeded files through `reply`: at once,
// from a piece-reading thread once a piece is read, or, for metadata whose
// piece hashes are not cached, from a hashing thread once the file is hashed
// (the state is not needed then).
void answer_file_request(const ShardNodeState& state, const torrent::TorrentMessage& request, FileReply reply);

// The same, waiting for the hashing when there is some: for callers that
// may block (tests, tools), never the event loop.
std::optional<torrent::TorrentMessage> answer_file_request(const ShardNodeState& state,
                                                           const torrent::TorrentMessage& request);

// The event loop's entry for one inbound request: takes the write lock,
// answers, drops the channel or leaves it to the hashing, and lets the lock
// go. Never waits for hashing; never fails.
asio::awaitable<void> handle_file_request(SharedNodeState state, torrent::TorrentMessage request, FileReplyChannel channel);

}  // namespace tessivar
