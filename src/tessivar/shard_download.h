#pragma once

// The shard node as a downloader over "/torrent/1.0": a download recorded by
// "LOAD_SHARD" asks its source peer for the file's metadata at once when the
// source is connected, else when a connection to it is established; it then
// requests every piece at once, checks each arriving piece against its hash,
// and once all are stored writes the shard file into the shards directory
// and registers it.
//
// The event loop calls these for the events named; the requests go out
// through the function it passes, which hands them to the node's transfer
// behaviour.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/identity/peer_id.h"
#include "tessivar/node_state_lock.h"
#include "torrent/message.h"

namespace tessivar {

// Sends one "/torrent/1.0" request to a peer; the answer or the failure
// comes back to the loop as an event.
using SendTorrentRequest = std::function<void(const p2p::PeerId& peer, torrent::TorrentMessage request)>;

// Printed in every "Routing:" field.
inline constexpr std::string_view ROUTING_STATUS_TEXT = "routing_table: active (DHT connected)";

// For every established connection: asks `peer` about the first download
// that waits on it (at most one per connection). Takes the read lock itself.
asio::awaitable<void> request_pending_metadata(SharedNodeState state, p2p::PeerId peer, SendTorrentRequest send);

// For a download that "LOAD_SHARD" has just created while its source is
// connected: the source will not connect again, so it is asked at once, with
// the same first request as at connection time. Called once the command has
// let the write lock go; takes the read lock itself. Nothing is sent for a
// download that is gone or no longer waits for metadata.
asio::awaitable<void> request_new_download(SharedNodeState state, p2p::PeerId source, std::string info_hash,
                                           SendTorrentRequest send);

// For every "/torrent/1.0" answer the node receives: takes the write lock
// and hands the answer to the handler of its kind; other kinds are dropped.
asio::awaitable<void> handle_torrent_response(SharedNodeState state, p2p::PeerId responder, torrent::TorrentMessage response,
                                              SendTorrentRequest send);

// The handlers, called with the write lock held.
void handle_metadata_response(ShardNodeState& state, const p2p::PeerId& responder, const torrent::TorrentMetadata& metadata,
                              const SendTorrentRequest& send);
void handle_piece_response(ShardNodeState& state, const p2p::PeerId& responder, const std::string& info_hash,
                           std::uint64_t piece_index, std::vector<std::uint8_t> data, const SendTorrentRequest& send);
// Finds the key under which the source offers the file of a download whose
// key is a stand-in, and asks for its metadata.
void handle_file_list_response(ShardNodeState& state, const p2p::PeerId& responder,
                               const std::vector<torrent::TorrentFileInfo>& files, const SendTorrentRequest& send);

}  // namespace tessivar
