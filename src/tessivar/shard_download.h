#pragma once

// The shard node as a downloader over "/torrent/1.0": a download recorded by
// "LOAD_SHARD" asks its source peer for the file's metadata at once when the
// source is connected, else when a connection to it is established; it then
// requests the pieces through a bounded window, checks each arriving piece
// against its hash and writes it at its offset into a hidden temporary file
// (".shard-<id>.gguf.part", never a link, locked against a second writer).
// A piece that fails is asked again a bounded number of times; a source that
// fails the download as a whole (no usable answer, a wrong one, a lost
// connection) is asked again after a pause, a bounded number of times. A
// download always either completes or ends with its failure line. Once every
// piece is verified the file is flushed, renamed to "shard-<id>.gguf" and
// registered; a file under the final name is therefore always whole.
//
// The event loop calls these for the events named; the requests go out
// through the function it passes, which hands them to the node's transfer
// behaviour. Hashing, writing and flushing run off the loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/identity/peer_id.h"
#include "p2p/request_response/request_response_event.h"
#include "tessivar/node_state_lock.h"
#include "torrent/message.h"

namespace tessivar {

// Sends one "/torrent/1.0" request to a peer and returns its request id; the
// answer or the failure comes back to the loop as an event with that id.
using SendTorrentRequest = std::function<p2p::OutboundRequestId(const p2p::PeerId& peer, torrent::TorrentMessage request)>;

// Printed in every "Routing:" field.
inline constexpr std::string_view ROUTING_STATUS_TEXT = "routing_table: active (DHT connected)";

// For every established connection: every download that waits on `peer`
// asks it again at once (a pause before asking again ends early), and the
// missing pieces of downloads whose source it is are asked for. Takes the
// lock itself.
asio::awaitable<void> request_pending_metadata(SharedNodeState state, p2p::PeerId peer, SendTorrentRequest send);

// For the last connection to `peer` closed: its downloads note it; their
// requests then fail and the download pauses and asks again, up to its bound.
asio::awaitable<void> note_peer_gone(SharedNodeState state, p2p::PeerId peer);

// For a download that "LOAD_SHARD" has just created or restarted while its
// source is connected: the source will not connect again, so it is asked at
// once, with the same first request as at connection time. Called once the
// command has let the lock go; takes the lock itself. Nothing is sent for a
// download that is gone or no longer waits for metadata.
asio::awaitable<void> request_new_download(SharedNodeState state, p2p::PeerId source, std::string info_hash,
                                           SendTorrentRequest send);

// For every "/torrent/1.0" answer the node receives. An answer is taken only
// as the answer to the request it belongs to: a piece is hashed and written
// on a task of its own, so the loop goes on at once; other kinds are handled
// under the lock before this returns. File work and pauses before asking
// again run on tasks of their own.
asio::awaitable<void> handle_torrent_response(SharedNodeState state, p2p::PeerId responder,
                                              p2p::OutboundRequestId request_id, torrent::TorrentMessage response,
                                              SendTorrentRequest send);

// For every "/torrent/1.0" request of ours that ended without an answer.
asio::awaitable<void> handle_torrent_failure(SharedNodeState state, p2p::PeerId peer,
                                             p2p::OutboundRequestId request_id, p2p::OutboundFailure failure,
                                             SendTorrentRequest send);

// The handlers, called with the write lock held. They do their file work in
// place (the asynchronous forms above move it off the loop); a pause before
// asking the source again is only recorded (end_pause ends it).
//
// Sends the first request of a download that waits for its metadata and has
// none in flight: the file list for a stand-in key, else the metadata.
void ask_source(ShardNodeState& state, const std::string& info_hash, const SendTorrentRequest& send);
// Any answer to request `request_id`.
void handle_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                     torrent::TorrentMessage response, const SendTorrentRequest& send);
void handle_metadata_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                              torrent::TorrentMetadata metadata, const SendTorrentRequest& send);
void handle_piece_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                           const std::string& info_hash, std::uint64_t piece_index, std::vector<std::uint8_t> data,
                           const SendTorrentRequest& send);
void handle_request_failure(ShardNodeState& state, const p2p::PeerId& peer, p2p::OutboundRequestId request_id,
                            const p2p::OutboundFailure& failure, const SendTorrentRequest& send);
// Finds the key under which the source offers the file of a download whose
// key is a stand-in, and asks for its metadata.
void handle_file_list_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                               const std::vector<torrent::TorrentFileInfo>& files, const SendTorrentRequest& send);
// Ends the pause of the download of `info_hash` when it still carries
// `token`, and asks the source again.
void end_pause(ShardNodeState& state, const std::string& info_hash, std::uint64_t token, const SendTorrentRequest& send);

// The hidden name a download of `filename` writes to until it is whole.
std::string part_file_name(std::string_view filename);

}  // namespace tessivar
