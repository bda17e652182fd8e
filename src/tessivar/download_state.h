#pragma once

// One shard file being fetched from a peer over "/torrent/1.0". Verified
// pieces go straight into a hidden temporary file beside the final one, so
// the download holds in memory only the pieces it has asked for.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/request_response/request_response_event.h"
#include "torrent/hash.h"
#include "torrent/message.h"

namespace tessivar {

// Piece requests in flight per download: well under the request-response
// layer's 100 exchanges per peer, and bounded because each answer is about
// 260 KB of JSON while it is read. bench/shard_download.sh measures the rate:
// 8 to 32 do equally well; from about 48 the answers in flight outgrow the
// QUIC connection's 15 MB receive window and the rate drops.
inline constexpr std::size_t kDownloadWindow = 32;
// Times one piece may fail (no answer, wrong answer, wrong hash) before the
// download gives up.
inline constexpr std::uint8_t kMaxPieceAttempts = 5;
// Times the source may fail the download as a whole (its file list or
// metadata request failing, timing out or answered wrongly, its connection
// lost) before the download gives up; each failure pauses the download,
// 1 s after the first, then twice as long each time. A useful answer starts
// the count again.
inline constexpr std::uint8_t kMaxSourceAttempts = 4;

enum class DownloadPhase {
  WaitingMetadata,  // the source has not described the file yet
  Checking,         // pieces left in the temporary file are being verified again
  Fetching,         // pieces are requested through the window
  Finishing,        // every piece verified: flushing and renaming the file
};

enum class PieceState : std::uint8_t { Missing, Requested, Done };

// What the request that waits for the source's first answer asked.
enum class FirstAsk : std::uint8_t { None, FileList, Metadata };

// The temporary file, held with an exclusive lock from its opening to its
// closing; closed when the last holder lets go.
struct PartFile {
  int fd = -1;
  PartFile() = default;
  explicit PartFile(int f) : fd(f) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();
};

struct DownloadState {
  // Where the metadata request and every piece request go; replaced only when
  // a later "LOAD_SHARD" restarts a download whose source is gone.
  std::optional<p2p::PeerId> source_peer;
  // The download's key in the node's table: the info hash "LOAD_SHARD"
  // answered with, kept until the download ends.
  std::string info_hash;
  // The key under which the source offers the file (the same as `info_hash`
  // unless that is a stand-in made from the file name).
  std::string wire_hash;
  std::string filename;  // "shard-<id>.gguf"
  std::filesystem::path target_path;
  std::filesystem::path part_path;  // ".shard-<id>.gguf.part", never seeded
  // The source's Metadata answer without its piece hashes, which are kept
  // as digests (shared with a check of the temporary file in progress).
  std::optional<torrent::TorrentMetadata> metadata;
  std::shared_ptr<const std::vector<torrent::Sha256Digest>> digests;
  std::vector<PieceState> piece_states;
  std::vector<std::uint8_t> attempts;
  // Piece requests awaiting an answer, by request id.
  std::unordered_map<p2p::OutboundRequestId, std::uint64_t> in_flight;
  std::deque<std::uint64_t> retry;  // pieces to ask for again first
  std::uint64_t next_piece = 0;     // first piece never asked for yet
  std::uint64_t total_pieces = 0;     // 0 until metadata arrives
  std::uint64_t pieces_received = 0;  // pieces verified and written
  std::uint64_t bytes_received = 0;
  std::shared_ptr<PartFile> part;
  // The file-list or metadata request that waits for its answer, and which
  // of the two it is: an answer is taken only as the answer to its request.
  std::optional<p2p::OutboundRequestId> first_request;
  FirstAsk first_ask = FirstAsk::None;
  // The size the source's file list gave the file, when the key came from it.
  std::optional<std::uint64_t> listed_size;
  DownloadPhase phase = DownloadPhase::WaitingMetadata;
  // False while the key is a stand-in made from the file name, for a file
  // the node does not seed itself: the source's file list then tells the
  // key under which it offers the file.
  bool key_known = true;
  // The source's connection is gone.
  bool source_connected = true;
  // The source failed since its last useful answer (a time-out, a reset, a
  // wrong answer): a "LOAD_SHARD" from another peer then takes over.
  bool stalled = false;
  // Failures of the source since its last useful answer (kMaxSourceAttempts).
  std::uint8_t source_failures = 0;
  // Set while the download pauses before asking the source again; only the
  // pause carrying this token ends it.
  std::optional<std::uint64_t> pause_token;
};

}  // namespace tessivar
