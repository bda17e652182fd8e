#include "tessivar/shard_download.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"
#include "p2p/encoding/debug_text.h"
#include "torrent/hash.h"
#include "torrent/log_text.h"

namespace tessivar {

namespace {

namespace fs = std::filesystem;
using corvane::log_text;
using corvane::print_error_line;
using corvane::print_line;

constexpr std::size_t kProgressCells = 20;

// A hash as log lines show it: its first 16 characters, escaped, since
// hashes may come from peers.
std::string hash16(std::string_view hash) { return log_text(torrent::short_hash(hash)); }

std::string shown(const fs::path& path) { return log_text(path.native()); }

std::string peer_line(std::string_view local, std::string_view source, std::string_view hash) {
  return fmt::format("[TORRENT]   Local Peer ID: {} | Source Peer ID: {} | Info Hash: {}", local, source,
                     hash16(hash));
}

// "shard-<n>" as a shard number: an unsigned 32-bit decimal after the prefix.
std::optional<std::uint32_t> shard_number(std::string_view stem) {
  constexpr std::string_view kPrefix = "shard-";
  if (!stem.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = stem.substr(kPrefix.size());
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// A key of the file transfer protocol as the node forms them.
bool is_info_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<void, std::string> write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::system_category().message(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::system_category().message(errno));
  return {};
}

std::string progress_bar(std::uint64_t pct) {
  const std::size_t full = static_cast<std::size_t>(std::min<std::uint64_t>(pct / 5, kProgressCells));
  std::string bar;
  for (std::size_t i = 0; i < kProgressCells; ++i) bar += i < full ? "\u2588" : "\u2591";
  return bar;
}

std::uint64_t percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  const double pct = std::trunc(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::uint64_t>(std::clamp(pct, 0.0, 4294967295.0));
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

std::expected<std::string, std::string> ShardNodeState::start_download(std::uint32_t id, const p2p::PeerId& source) {
  const std::string filename = fmt::format("shard-{}.gguf", id);
  std::optional<std::string> key;
  for (const auto& [hash, entry] : torrent_files) {
    if (entry.filename == filename) {
      key = hash;
      break;
    }
  }
  const bool key_known = key.has_value();
  if (!key) {
    // A download of this file already under way keeps its key, also once the
    // source's list has replaced its stand-in with the real one.
    for (const auto& [hash, download] : active_downloads) {
      if (download.filename == filename) return hash;
    }
    // A stand-in until the source's file list tells the real key, which
    // depends on the file's size.
    auto digest = torrent::sha256(std::span(reinterpret_cast<const std::uint8_t*>(filename.data()), filename.size()));
    if (!digest) return std::unexpected(fmt::format("{}", digest.error()));
    key = torrent::to_lower_hex(*digest);
  }
  if (active_downloads.contains(*key)) return *key;
  DownloadState download{
      .source_peer = source,
      .info_hash = *key,
      .filename = filename,
      .target_path = shards_dir / filename,
      .metadata = std::nullopt,
      .pieces = {},
      .total_pieces = 0,
      .pieces_received = 0,
      .key_known = key_known,
  };
  print_line(fmt::format("[TORRENT] \U0001f4e5 Started download for shard {} (info_hash: {})", id, hash16(*key)));
  print_line(fmt::format("[TORRENT]   Target: {}", shown(download.target_path)));
  print_line("[TORRENT]   Status: Requesting metadata from peer...");
  active_downloads.emplace(*key, std::move(download));
  return *key;
}

std::expected<std::optional<fs::path>, std::string> ShardNodeState::check_download_complete(
    const std::string& info_hash) {
  const auto it = active_downloads.find(info_hash);
  if (it == active_downloads.end()) return std::unexpected("Download not found: " + info_hash);
  DownloadState& download = it->second;
  if (!download.metadata || download.pieces_received < download.metadata->pieces.size()) return std::nullopt;
  const torrent::TorrentMetadata& metadata = *download.metadata;
  const std::uint64_t listed = metadata.pieces.size();
  const std::string local = peer_id.to_string();
  const std::string source = p2p::debug_optional(download.source_peer);

  print_line("[TORRENT] \u2713\u2713\u2713 All pieces downloaded, verifying hashes before assembly \u2713\u2713\u2713");
  print_line(peer_line(local, source, info_hash));
  print_line(fmt::format("[TORRENT]   File: {} | Pieces: {}/{}", log_text(download.filename),
                         download.pieces_received, listed));
  for (const auto& [index, bytes] : download.pieces) {
    if (index >= listed) {
      print_error_line(fmt::format("[TORRENT] \u2717 Invalid piece_index {} in download", index));
      return std::unexpected("Piece verification failed during assembly - corrupted pieces detected");
    }
    const auto hash = torrent::piece_hash(bytes);
    if (!hash || *hash != metadata.pieces[index]) {
      print_error_line(fmt::format("[TORRENT] \u2717 Piece {} hash mismatch during assembly! Expected: {}, Got: {}",
                                   index, hash16(metadata.pieces[index]), hash ? hash16(*hash) : std::string()));
      return std::unexpected("Piece verification failed during assembly - corrupted pieces detected");
    }
  }

  print_line(fmt::format("[TORRENT] \u2713 All pieces verified, assembling file: {}", log_text(download.filename)));
  print_line(peer_line(local, source, info_hash));
  print_line(fmt::format("[TORRENT]   File size: {} | Pieces: {} pieces", torrent::format_file_size(metadata.file_size),
                         download.pieces.size()));
  print_line("[TORRENT]   Status: Sorting and concatenating pieces...");
  // The map keeps its pieces sorted by index.
  std::vector<std::uint8_t> content;
  const std::size_t stored = download.pieces.size();
  std::size_t position = 0;
  for (const auto& [index, bytes] : download.pieces) {
    content.insert(content.end(), bytes.begin(), bytes.end());
    if (stored > 10 && position % (stored / 10) == 0) {
      print_line(fmt::format("[TORRENT]   Assembly progress: {}% ({}/{})", 100 * (position + 1) / stored,
                             position + 1, stored));
    }
    ++position;
  }
  if (content.size() > metadata.file_size) content.resize(static_cast<std::size_t>(metadata.file_size));

  print_line("[TORRENT]   Status: Writing file to disk...");
  std::error_code ec;
  fs::create_directories(download.target_path.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  if (auto written = write_whole_file(download.target_path, content); !written) {
    return std::unexpected("Failed to write file: " + written.error());
  }
  print_line(fmt::format("[TORRENT] \u2713\u2713\u2713 File saved successfully: {} \u2713\u2713\u2713",
                         shown(download.target_path)));
  print_line(peer_line(local, source, info_hash));

  const std::string_view name = download.filename;
  if (name.size() >= 11 && name.ends_with(".gguf")) {
    if (const auto shard = shard_number(name.substr(0, name.size() - 5))) {
      loaded_shards.insert_or_assign(*shard, download.target_path);
      if (*shard == shard_id) {
        // Our own shard has arrived: the next announcement tells the cluster.
        announcement.capabilities.shard_loaded = true;
        reannounce_pending = true;
      }
      print_line(fmt::format("[TORRENT] \u2713 Tensor file registered for shard {}: {}", *shard,
                             shown(download.target_path)));
      print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", local,
                             *shard));
    }
  }
  fs::path written = download.target_path;
  active_downloads.erase(it);
  return written;
}

namespace {

// What a download waiting for its metadata asks its source first.
struct FirstRequest {
  std::string info_hash;
  std::string filename;
  bool key_known;
};

FirstRequest first_request_of(const DownloadState& download) {
  return FirstRequest{download.info_hash, download.filename, download.key_known};
}

// The metadata request, or, for a key that is a stand-in, the request for the
// source's file list, which tells the key.
void send_first_request(const p2p::PeerId& peer, const FirstRequest& waiting, const SendTorrentRequest& send) {
  if (!waiting.key_known) {
    send(peer, torrent::TorrentMessage::ListFiles{});
    print_line(fmt::format("[TORRENT] Requested file list from {} to find {}", peer.to_string(),
                           log_text(waiting.filename)));
    return;
  }
  send(peer, torrent::TorrentMessage::RequestMetadata{waiting.info_hash});
  print_line(fmt::format("[TORRENT] Requested metadata for {} from {}", hash16(waiting.info_hash), peer.to_string()));
}

}  // namespace

asio::awaitable<void> request_pending_metadata(SharedNodeState state, p2p::PeerId peer, SendTorrentRequest send) {
  std::optional<FirstRequest> waiting;
  {
    auto locked = co_await state->read();
    for (const auto& [hash, download] : locked->active_downloads) {
      if (!download.metadata && download.source_peer == peer) {
        waiting = first_request_of(download);
        break;
      }
    }
  }
  if (waiting) send_first_request(peer, *waiting, send);
}

asio::awaitable<void> request_new_download(SharedNodeState state, p2p::PeerId source, std::string info_hash,
                                           SendTorrentRequest send) {
  std::optional<FirstRequest> waiting;
  {
    auto locked = co_await state->read();
    const auto it = locked->active_downloads.find(info_hash);
    if (it != locked->active_downloads.end() && !it->second.metadata && it->second.source_peer == source) {
      waiting = first_request_of(it->second);
    }
  }
  if (waiting) send_first_request(source, *waiting, send);
}

void handle_file_list_response(ShardNodeState& state, const p2p::PeerId& responder,
                               const std::vector<torrent::TorrentFileInfo>& files, const SendTorrentRequest& send) {
  std::vector<std::pair<std::string, std::string>> found;  // stand-in key, offered key
  for (const auto& [hash, download] : state.active_downloads) {
    if (download.key_known || download.metadata || download.source_peer != responder) continue;
    for (const auto& file : files) {
      if (file.filename == download.filename && is_info_hash(file.info_hash) &&
          !state.active_downloads.contains(file.info_hash)) {
        found.emplace_back(hash, file.info_hash);
        break;
      }
    }
  }
  for (const auto& [stand_in, offered] : found) {
    auto node = state.active_downloads.extract(stand_in);
    if (node.empty() || state.active_downloads.contains(offered)) continue;
    node.key() = offered;
    node.mapped().info_hash = offered;
    node.mapped().key_known = true;
    print_line(fmt::format("[TORRENT] Found {} at peer {} (info_hash: {})", log_text(node.mapped().filename),
                           responder.to_string(), hash16(offered)));
    state.active_downloads.insert(std::move(node));
    send(responder, torrent::TorrentMessage::RequestMetadata{offered});
    print_line(fmt::format("[TORRENT] Requested metadata for {} from {}", hash16(offered), responder.to_string()));
  }
}

void handle_metadata_response(ShardNodeState& state, const p2p::PeerId& responder, const torrent::TorrentMetadata& m,
                              const SendTorrentRequest& send) {
  const std::string local = state.peer_id.to_string();
  print_line(fmt::format("[TORRENT] \U0001f4e5 Received metadata for: {}", log_text(m.filename)));
  print_line(fmt::format("[TORRENT]   Local Peer ID: {}", local));
  print_line(fmt::format("[TORRENT]   Source Peer ID: {}", responder.to_string()));
  print_line(fmt::format("[TORRENT]   Info Hash: {}", hash16(m.info_hash)));
  print_line(fmt::format("[TORRENT]   File size: {}", torrent::format_file_size(m.file_size)));
  print_line(fmt::format("[TORRENT]   Total pieces: {}", m.pieces.size()));
  print_line(fmt::format("[TORRENT]   Piece size: {:.2f} KB", static_cast<double>(m.piece_size) / 1024.0));
  print_line(fmt::format("[TORRENT]   Routing: {}", ROUTING_STATUS_TEXT));

  const auto it = state.active_downloads.find(m.info_hash);
  if (it == state.active_downloads.end()) return;
  DownloadState& download = it->second;
  if (m.file_size > state.max_download_size) {
    // Refused before any piece is asked for; the download keeps waiting.
    print_error_line(fmt::format("[TORRENT] \u2717 File too large to download here: {} (at most {})",
                                 torrent::format_file_size(m.file_size), torrent::format_file_size(state.max_download_size)));
    print_error_line(peer_line(local, responder.to_string(), m.info_hash));
    return;
  }
  download.metadata = m;
  download.total_pieces = m.pieces.size();
  if (!download.source_peer) return;
  const p2p::PeerId source = *download.source_peer;
  const std::uint64_t n = m.pieces.size();
  print_line(fmt::format("[TORRENT]   Requesting {} pieces from peer {}...", n, source.to_string()));
  print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Source Peer ID: {} | Routing: {}", local,
                         source.to_string(), ROUTING_STATUS_TEXT));
  for (std::uint64_t i = 0; i < n; ++i) send(source, torrent::TorrentMessage::RequestPiece{m.info_hash, i});
  print_line(fmt::format("[TORRENT]   \u2713 All {} piece requests sent to peer {}", n, source.to_string()));
  print_line("[TORRENT]   Progress: [                    ] 0%");
}

void handle_piece_response(ShardNodeState& state, const p2p::PeerId& responder, const std::string& info_hash,
                           std::uint64_t index, std::vector<std::uint8_t> data, const SendTorrentRequest& send) {
  const auto it = state.active_downloads.find(info_hash);
  if (it == state.active_downloads.end()) return;
  DownloadState& download = it->second;
  const std::string local = state.peer_id.to_string();
  const std::string line = peer_line(local, responder.to_string(), info_hash);

  if (download.metadata) {
    const auto& listed = download.metadata->pieces;
    if (index >= listed.size()) {
      print_error_line(fmt::format("[TORRENT] \u2717 Invalid piece_index {} (max: {})", index, listed.size()));
      print_error_line(line);
      return;
    }
    const auto hash = torrent::piece_hash(data);
    if (!hash || *hash != listed[index]) {
      print_error_line(fmt::format("[TORRENT] \u2717 Piece {} hash mismatch! Expected: {}, Got: {}", index,
                                   hash16(listed[index]), hash ? hash16(*hash) : std::string()));
      print_error_line(line);
      print_error_line("[TORRENT]   Discarding corrupted piece, will re-request");
      if (download.source_peer) send(*download.source_peer, torrent::TorrentMessage::RequestPiece{info_hash, index});
      return;
    }
    print_line(fmt::format("[TORRENT] \u2713 Piece {}/{} received and verified ({} bytes)", index, listed.size(),
                           data.size()));
    print_line(line);
    print_line(fmt::format("[TORRENT]   Piece Hash: {} \u2713 | Routing: {}", hash16(*hash), ROUTING_STATUS_TEXT));
  } else {
    print_line(fmt::format("[TORRENT] \U0001f4e5 Piece {} received ({} bytes) - metadata not yet available", index,
                           data.size()));
    print_line(line);
  }

  if (download.pieces.insert_or_assign(index, std::move(data)).second) ++download.pieces_received;

  const std::uint64_t total = download.total_pieces;
  const std::uint64_t received = download.pieces_received;
  const std::uint64_t pct = percent(received, total);
  const bool sized = download.metadata && download.metadata->file_size != 0;
  const double total_mb = sized ? megabytes(download.metadata->file_size) : 0.0;
  if (total <= kProgressCells || pct % 5 == 0 || received == total) {
    if (sized) {
      std::uint64_t stored_bytes = 0;
      for (const auto& [i, bytes] : download.pieces) stored_bytes += bytes.size();
      print_line(fmt::format("[TORRENT] \U0001f4e5 Progress: [{}] {}% ({:.2f} MB / {:.2f} MB) - Piece {}/{}",
                             progress_bar(pct), pct, megabytes(stored_bytes), total_mb, received, total));
    } else {
      print_line(fmt::format("[TORRENT] \U0001f4e5 Progress: [{}] {}% - Piece {}/{}", progress_bar(pct), pct,
                             received, total));
    }
  }

  const std::optional<p2p::PeerId> source = download.source_peer;
  auto finished = state.check_download_complete(info_hash);
  if (!finished) {
    print_error_line(fmt::format("[TORRENT] \u2717 Download {} not finished: {}", hash16(info_hash),
                                 log_text(finished.error())));
    return;
  }
  if (!*finished) return;
  const fs::path& path = **finished;
  print_line(fmt::format("[TORRENT] \u2713\u2713\u2713 Download complete: {} \u2713\u2713\u2713", shown(path)));
  print_line(peer_line(local, p2p::debug_optional(source), info_hash));
  if (sized) print_line(fmt::format("[TORRENT]   Final size: {:.2f} MB", total_mb));
  print_line(fmt::format("[TORRENT]   Routing: {}", ROUTING_STATUS_TEXT));
  print_line("[TORRENT]   Status: Tensor file ready for parallel inference processing");
  const std::string stem = path.stem().string();
  if (stem.size() >= 6) {
    if (const auto shard = shard_number(stem)) {
      if (const auto registered = state.query_completed_tensor_file(*shard)) {
        print_line(fmt::format("[TORRENT] \u2713 Verified completed tensor file in queue: {}", shown(*registered)));
        print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", local,
                               *shard));
      }
    }
  }
}

asio::awaitable<void> handle_torrent_response(SharedNodeState state, p2p::PeerId responder, torrent::TorrentMessage response,
                                              SendTorrentRequest send) {
  auto locked = co_await state->write();
  if (auto* meta = response.get_if<torrent::TorrentMessage::Metadata>()) {
    handle_metadata_response(*locked, responder, meta->metadata, send);
  } else if (auto* piece = response.get_if<torrent::TorrentMessage::PieceData>()) {
    handle_piece_response(*locked, responder, piece->info_hash, piece->piece_index, std::move(piece->data), send);
  } else if (auto* list = response.get_if<torrent::TorrentMessage::FileList>()) {
    handle_file_list_response(*locked, responder, list->files, send);
  }
}

}  // namespace tessivar
