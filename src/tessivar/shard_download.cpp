#include "tessivar/shard_download.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"
#include "p2p/encoding/debug_text.h"
#include "torrent/hash.h"
#include "torrent/limits.h"
#include "torrent/log_text.h"
#include "torrent/metadata_reader.h"

namespace tessivar {

PartFile::~PartFile() {
  if (fd >= 0) ::close(fd);
}

std::string part_file_name(std::string_view filename) { return fmt::format(".{}.part", filename); }

namespace {

namespace fs = std::filesystem;
using corvane::log_text;
using corvane::print_error_line;
using corvane::print_line;
using Downloads = std::unordered_map<std::string, DownloadState>;

constexpr std::size_t kProgressCells = 20;

// A hash as log lines show it: its first 16 characters, escaped, since
// hashes may come from peers.
std::string hash16(std::string_view hash) { return log_text(torrent::short_hash(hash)); }

std::string peer_line(std::string_view local, std::string_view source, std::string_view hash) {
  return fmt::format("[TORRENT]   Local Peer ID: {} | Source Peer ID: {} | Info Hash: {}", local, source,
                     hash16(hash));
}

std::string errno_text(int error) { return std::system_category().message(error); }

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
bool is_info_hash(std::string_view text) { return torrent::digest_of_hex(text).has_value(); }

// The variant names, for lines about an answer of the wrong kind.
std::string_view kind_of(const torrent::TorrentMessage& message) {
  constexpr std::array<std::string_view, 6> kNames = {"RequestPiece", "PieceData", "RequestMetadata",
                                                      "Metadata",     "ListFiles", "FileList"};
  return kNames[message.value.index()];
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

// Flushing, renaming and checking whole files can take seconds: they run
// here, never on the runtime's threads. Never destroyed, so that no task is
// cut off at exit.
asio::thread_pool& disk_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// `work` on `job`, as a task of its own. Spawned on the disk pool, it runs
// there and its result comes back to the spawner's own executor (posting to
// the pool with use_awaitable alone would resume the caller on its own
// executor and run the work there).
template <class Result, class Job>
asio::awaitable<Result> disk_task(Result (*work)(const Job&), Job job) {
  co_return work(job);
}

// Tokens of pauses, unique over the process so that a pause of a download
// that ended never ends the pause of a later one.
std::uint64_t next_pause_token() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

// Pieces already in a temporary file, to be verified again before a restarted
// download trusts them.
struct ResumeJob {
  std::string key;
  std::shared_ptr<PartFile> part;
  std::shared_ptr<const std::vector<torrent::Sha256Digest>> digests;
  std::uint64_t file_size = 0;
};

// A download whose every piece is verified: its file to flush and rename.
struct FinishJob {
  std::string key;
  std::shared_ptr<PartFile> part;
  fs::path part_path;
  fs::path target_path;
};

// A download that waits before asking its source again.
struct PauseJob {
  std::string key;
  std::uint64_t token = 0;
  std::chrono::milliseconds delay{0};
};

// What a handler leaves to be done off the lock.
struct Followup {
  std::optional<ResumeJob> resume;
  std::optional<FinishJob> finish;
  std::optional<PauseJob> pause;
  bool empty() const { return !resume && !finish && !pause; }
};

Downloads::iterator find_by_request(Downloads& downloads, p2p::OutboundRequestId id) {
  return std::find_if(downloads.begin(), downloads.end(), [id](const auto& entry) {
    return entry.second.in_flight.contains(id) || entry.second.first_request == id;
  });
}

// Ends a download that cannot go on. Unless `part_kept` is false, its
// temporary file stays for a later "LOAD_SHARD" to resume from.
void fail_download(ShardNodeState& state, Downloads::iterator it, std::string_view reason, bool part_kept = true) {
  const DownloadState& download = it->second;
  print_error_line(fmt::format("[TORRENT] \u2717 Download of {} failed: {}", log_text(download.filename), reason));
  print_error_line(peer_line(state.peer_id.to_string(), p2p::debug_optional(download.source_peer), download.info_hash));
  if (part_kept) {
    print_error_line(fmt::format("[TORRENT]   Send LOAD_SHARD again to restart it; verified pieces stay in {}",
                                 corvane::log_path(download.part_path)));
  } else {
    print_error_line("[TORRENT]   Send LOAD_SHARD again to download it anew");
  }
  state.active_downloads.erase(it);
}

// Keeps up to kDownloadWindow piece requests in flight with the source.
void fill_window(DownloadState& download, const SendTorrentRequest& send) {
  if (download.phase != DownloadPhase::Fetching || !download.source_peer || download.pause_token) return;
  while (download.in_flight.size() < kDownloadWindow) {
    std::uint64_t index = 0;
    if (!download.retry.empty()) {
      index = download.retry.front();
      download.retry.pop_front();
      if (download.piece_states[index] != PieceState::Missing) continue;
    } else {
      while (download.next_piece < download.total_pieces &&
             download.piece_states[download.next_piece] != PieceState::Missing) {
        ++download.next_piece;
      }
      if (download.next_piece >= download.total_pieces) break;
      index = download.next_piece++;
    }
    download.piece_states[index] = PieceState::Requested;
    const auto id = send(*download.source_peer, torrent::TorrentMessage::RequestPiece{download.wire_hash, index});
    download.in_flight.emplace(id, index);
  }
}

// What a download waiting for its metadata asks its source first: the
// metadata, or, for a key that is a stand-in, the source's file list, which
// tells the key.
void send_first_request(const p2p::PeerId& peer, DownloadState& download, const SendTorrentRequest& send) {
  if (!download.key_known) {
    download.first_request = send(peer, torrent::TorrentMessage::ListFiles{});
    download.first_ask = FirstAsk::FileList;
    print_line(fmt::format("[TORRENT] Requested file list from {} to find {}", peer.to_string(),
                           log_text(download.filename)));
    return;
  }
  download.first_request = send(peer, torrent::TorrentMessage::RequestMetadata{download.wire_hash});
  download.first_ask = FirstAsk::Metadata;
  print_line(fmt::format("[TORRENT] Requested metadata for {} from {}", hash16(download.wire_hash), peer.to_string()));
}

// The source failed the download as a whole: the download pauses and asks
// again, or, at the bound, ends. While it pauses, further failures of
// requests sent before are not counted again.
Followup source_failed(ShardNodeState& state, Downloads::iterator it, std::string_view what, std::string_view reason) {
  DownloadState& download = it->second;
  download.stalled = true;
  download.first_request.reset();
  download.first_ask = FirstAsk::None;
  if (download.pause_token) return {};
  if (++download.source_failures >= kMaxSourceAttempts) {
    fail_download(state, it, fmt::format("{} ({} attempts)", reason, kMaxSourceAttempts));
    return {};
  }
  const auto delay = std::chrono::milliseconds(1000) * (1U << (download.source_failures - 1));
  print_error_line(fmt::format("[TORRENT] \u26a0\ufe0f  {} for {} from peer {} failed: {} (attempt {}/{}); asking "
                               "again in {} s",
                               what, log_text(download.filename), p2p::debug_optional(download.source_peer), reason,
                               download.source_failures, kMaxSourceAttempts, delay.count() / 1000));
  download.pause_token = next_pause_token();
  return Followup{std::nullopt, std::nullopt, PauseJob{download.info_hash, *download.pause_token, delay}};
}

// A useful answer from the source: its earlier failures are forgiven.
void source_answered(DownloadState& download) {
  download.stalled = false;
  download.source_failures = 0;
}

std::string_view first_ask_text(FirstAsk ask) { return ask == FirstAsk::FileList ? "File list request" : "Metadata request"; }

FinishJob begin_finish(ShardNodeState& state, DownloadState& download) {
  const std::string local = state.peer_id.to_string();
  print_line("[TORRENT] \u2713\u2713\u2713 All pieces downloaded and verified \u2713\u2713\u2713");
  print_line(peer_line(local, p2p::debug_optional(download.source_peer), download.info_hash));
  print_line(fmt::format("[TORRENT]   File: {} | Pieces: {}/{}", log_text(download.filename), download.pieces_received,
                         download.total_pieces));
  print_line(fmt::format("[TORRENT]   File size: {} | Pieces: {} pieces",
                         torrent::format_file_size(download.metadata->file_size), download.total_pieces));
  print_line("[TORRENT]   Status: Writing file to disk...");
  download.phase = DownloadPhase::Finishing;
  return FinishJob{download.info_hash, download.part, download.part_path, download.target_path};
}

// Whether `path` names the very file open as `fd`, and not a link or
// another file put in its place.
bool names_open_file(const fs::path& path, int fd) {
  struct stat at_path {};
  struct stat open {};
  if (::lstat(path.c_str(), &at_path) != 0 || ::fstat(fd, &open) != 0) return false;
  return S_ISREG(at_path.st_mode) && at_path.st_dev == open.st_dev && at_path.st_ino == open.st_ino;
}

// Why a finished file could not take its name; `part_kept` is false when
// its content is no longer to be trusted and was removed.
struct FinishError {
  std::string reason;
  bool part_kept = true;
};

// Makes the temporary file durable, then gives it its final name: a file
// under that name is whole, whatever happens to the process or the machine.
std::expected<void, FinishError> finish_file(const FinishJob& job) {
  if (::fsync(job.part->fd) != 0) {
    // The kernel may have dropped the pages it failed to write and now
    // reports them clean: what a later check would read is not what is on
    // the disk. The file goes; a new download starts from nothing.
    const int error = errno;
    if (names_open_file(job.part_path, job.part->fd)) (void)::unlink(job.part_path.c_str());
    return std::unexpected(
        FinishError{fmt::format("flushing {}: {}; its content is discarded", corvane::log_path(job.part_path), errno_text(error)),
                    false});
  }
  if (!names_open_file(job.part_path, job.part->fd)) {
    return std::unexpected(FinishError{fmt::format("{} was replaced while the download wrote it", corvane::log_path(job.part_path)), false});
  }
  if (::rename(job.part_path.c_str(), job.target_path.c_str()) != 0) {
    return std::unexpected(FinishError{fmt::format("renaming to {}: {}", corvane::log_path(job.target_path), errno_text(errno))});
  }
  if (!names_open_file(job.target_path, job.part->fd)) {
    return std::unexpected(
        FinishError{fmt::format("{} is not the downloaded file after renaming", corvane::log_path(job.target_path)), false});
  }
  const int dir = ::open(job.target_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

void end_finish(ShardNodeState& state, const FinishJob& job, const std::expected<void, FinishError>& finished) {
  const auto it = state.active_downloads.find(job.key);
  if (it == state.active_downloads.end() || it->second.part != job.part) return;
  if (!finished) {
    fail_download(state, it, finished.error().reason, finished.error().part_kept);
    return;
  }
  const DownloadState& download = it->second;
  const std::string local = state.peer_id.to_string();
  const std::string source = p2p::debug_optional(download.source_peer);
  print_line(fmt::format("[TORRENT] \u2713\u2713\u2713 File saved successfully: {} \u2713\u2713\u2713",
                         corvane::log_path(download.target_path)));
  print_line(peer_line(local, source, download.info_hash));
  const std::string_view name = download.filename;
  if (name.size() >= 11 && name.ends_with(".gguf")) {
    if (const auto shard = shard_number(name.substr(0, name.size() - 5))) {
      state.loaded_shards.insert_or_assign(*shard, download.target_path);
      if (*shard == state.shard_id) {
        // Our own shard has arrived: the next announcement tells the cluster.
        state.announcement.capabilities.shard_loaded = true;
        state.reannounce_pending = true;
      }
      print_line(fmt::format("[TORRENT] \u2713 Tensor file registered for shard {}: {}", *shard,
                             corvane::log_path(download.target_path)));
      print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", local,
                             *shard));
    }
  }
  const fs::path path = download.target_path;
  const std::string key = download.info_hash;
  const std::uint64_t file_size = download.metadata->file_size;
  state.active_downloads.erase(it);

  print_line(fmt::format("[TORRENT] \u2713\u2713\u2713 Download complete: {} \u2713\u2713\u2713", corvane::log_path(path)));
  print_line(peer_line(local, source, key));
  if (file_size != 0) print_line(fmt::format("[TORRENT]   Final size: {:.2f} MB", megabytes(file_size)));
  print_line(fmt::format("[TORRENT]   Routing: {}", ROUTING_STATUS_TEXT));
  print_line("[TORRENT]   Status: Tensor file ready for parallel inference processing");
  const std::string stem = path.stem().string();
  if (stem.size() >= 6) {
    if (const auto shard = shard_number(stem)) {
      if (const auto registered = state.query_completed_tensor_file(*shard)) {
        print_line(fmt::format("[TORRENT] \u2713 Verified completed tensor file in queue: {}", corvane::log_path(*registered)));
        print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", local,
                               *shard));
      }
    }
  }
}

// Starts (or, after a check of the temporary file, resumes) asking for
// pieces; a download with nothing left to fetch goes on to finish.
Followup start_fetching(ShardNodeState& state, DownloadState& download, const SendTorrentRequest& send) {
  download.phase = DownloadPhase::Fetching;
  const std::uint64_t n = download.total_pieces;
  if (download.pieces_received == n) return Followup{std::nullopt, begin_finish(state, download), std::nullopt};
  const std::string local = state.peer_id.to_string();
  const std::string source = download.source_peer ? download.source_peer->to_string() : std::string("-");
  print_line(fmt::format("[TORRENT]   Requesting {} pieces from peer {}...", n - download.pieces_received, source));
  print_line(fmt::format("[TORRENT]   Local Peer ID: {} | Source Peer ID: {} | Routing: {}", local, source,
                         ROUTING_STATUS_TEXT));
  fill_window(download, send);
  print_line(fmt::format("[TORRENT]   \u2713 {} piece requests sent to peer {} (at most {} at a time)",
                         download.in_flight.size(), source, kDownloadWindow));
  print_line("[TORRENT]   Progress: [                    ] 0%");
  return {};
}

void print_metadata(const ShardNodeState& state, const p2p::PeerId& responder, const torrent::TorrentMetadata& m) {
  print_line(fmt::format("[TORRENT] \U0001f4e5 Received metadata for: {}", log_text(m.filename)));
  print_line(fmt::format("[TORRENT]   Local Peer ID: {}", state.peer_id.to_string()));
  print_line(fmt::format("[TORRENT]   Source Peer ID: {}", responder.to_string()));
  print_line(fmt::format("[TORRENT]   Info Hash: {}", hash16(m.info_hash)));
  print_line(fmt::format("[TORRENT]   File size: {}", torrent::format_file_size(m.file_size)));
  print_line(fmt::format("[TORRENT]   Total pieces: {}", m.piece_hash_count()));
  print_line(fmt::format("[TORRENT]   Piece size: {:.2f} KB", static_cast<double>(m.piece_size) / 1024.0));
  print_line(fmt::format("[TORRENT]   Routing: {}", ROUTING_STATUS_TEXT));
}

// Why a description cannot be that of the file asked for, if it cannot.
// It must describe the key asked for, obey the info-hash rule (the name and
// size it gives hash to that key) and give the size the source listed.
std::expected<void, std::string> check_metadata(const DownloadState& download, const torrent::TorrentMetadata& m) {
  if (m.info_hash != download.wire_hash) {
    return std::unexpected(
        fmt::format("the answer describes {}, not {}", hash16(m.info_hash), hash16(download.wire_hash)));
  }
  const auto rule = torrent::info_hash(m.filename, m.file_size);
  if (!rule || *rule != m.info_hash) {
    return std::unexpected(fmt::format("{} of {} bytes does not have the info hash {}", log_text(m.filename),
                                       m.file_size, hash16(m.info_hash)));
  }
  if (download.listed_size && *download.listed_size != m.file_size) {
    return std::unexpected(fmt::format("{} bytes described, {} listed", m.file_size, *download.listed_size));
  }
  if (m.piece_size != torrent::TORRENT_PIECE_SIZE) {
    return std::unexpected(fmt::format("piece size {} is not {}", m.piece_size, torrent::TORRENT_PIECE_SIZE));
  }
  if (m.file_size > torrent::kMaxTorrentFileSize) {
    return std::unexpected(fmt::format("file size {} exceeds the limit of {} bytes", m.file_size,
                                       torrent::kMaxTorrentFileSize));
  }
  if (m.piece_hash_count() != torrent::piece_count(m.file_size)) {
    return std::unexpected(fmt::format("{} piece hashes for a file of {} bytes", m.piece_hash_count(), m.file_size));
  }
  return {};
}

// The file's piece hashes as digests: taken over when the reader made them,
// else converted from their text.
std::expected<std::vector<torrent::Sha256Digest>, std::string> take_digests(torrent::TorrentMetadata& m) {
  if (m.pieces.empty()) return std::move(m.piece_digests);
  std::vector<torrent::Sha256Digest> digests;
  digests.reserve(m.pieces.size());
  for (std::size_t i = 0; i < m.pieces.size(); ++i) {
    auto digest = torrent::digest_of_hex(m.pieces[i]);
    if (!digest) return std::unexpected(fmt::format("piece hash {} is not a SHA-256 in lowercase hex", i));
    digests.push_back(*digest);
  }
  m.pieces.clear();
  m.pieces.shrink_to_fit();
  return digests;
}

// Opens the temporary file for writing and takes its lock. It is never
// opened through a symbolic link, must be a regular file, and must not be
// held by another writer (a node sharing the shards directory): after taking
// the lock, the name must still lead to the file locked, since a writer
// that has just finished renames it to the final name.
std::expected<std::shared_ptr<PartFile>, std::string> open_part(const fs::path& path) {
  for (int tries = 0; tries < 3; ++tries) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      if (errno == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link; not writing through it", corvane::log_path(path)));
      return std::unexpected(fmt::format("cannot open {}: {}", corvane::log_path(path), errno_text(errno)));
    }
    auto part = std::make_shared<PartFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("{} is not a regular file", corvane::log_path(path)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return std::unexpected(fmt::format("{} is being written by another process (a node sharing the directory?)",
                                           corvane::log_path(path)));
      }
      return std::unexpected(fmt::format("cannot lock {}: {}", corvane::log_path(path), errno_text(errno)));
    }
    if (names_open_file(path, fd)) return part;
  }
  return std::unexpected(fmt::format("{} keeps being replaced by another process", corvane::log_path(path)));
}

Followup accept_metadata(ShardNodeState& state, Downloads::iterator it, torrent::TorrentMetadata m,
                         const SendTorrentRequest& send) {
  DownloadState& download = it->second;
  if (auto fits = check_metadata(download, m); !fits) {
    return source_failed(state, it, "Metadata request", "metadata refused: " + fits.error());
  }
  auto digests = take_digests(m);
  if (!digests) return source_failed(state, it, "Metadata request", "metadata refused: " + digests.error());
  source_answered(download);

  std::error_code ec;
  fs::create_directories(download.part_path.parent_path(), ec);
  if (ec) {
    fail_download(state, it, fmt::format("cannot create {}: {}", corvane::log_path(download.part_path.parent_path()), ec.message()));
    return {};
  }
  auto part = open_part(download.part_path);
  if (!part) {
    fail_download(state, it, part.error(), false);
    return {};
  }
  const int fd = (*part)->fd;
  struct stat st {};
  (void)::fstat(fd, &st);
  const std::uint64_t present = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const std::uint64_t needed = m.file_size - std::min(allocated, m.file_size);
  if (const auto room = state.disk_room(download.part_path.parent_path()); room && *room < needed) {
    fail_download(state, it, fmt::format("not enough disk space: {} more needed, {} free in {}",
                                         torrent::format_file_size(needed), torrent::format_file_size(*room),
                                         corvane::log_path(download.part_path.parent_path())));
    return {};
  }
  if (::ftruncate(fd, static_cast<off_t>(m.file_size)) != 0) {
    fail_download(state, it, fmt::format("cannot size {}: {}", corvane::log_path(download.part_path), errno_text(errno)));
    return {};
  }

  const std::uint64_t n = digests->size();
  download.metadata = std::move(m);
  download.digests = std::make_shared<const std::vector<torrent::Sha256Digest>>(std::move(*digests));
  download.total_pieces = n;
  download.piece_states.assign(n, PieceState::Missing);
  download.attempts.assign(n, 0);
  download.part = std::move(*part);
  if (present > 0 && n > 0) {
    download.phase = DownloadPhase::Checking;
    print_line(fmt::format("[TORRENT]   Checking the pieces already in {}...", corvane::log_path(download.part_path)));
    return Followup{ResumeJob{download.info_hash, download.part, download.digests, download.metadata->file_size},
                    std::nullopt, std::nullopt};
  }
  return start_fetching(state, download, send);
}

// Which pieces of the temporary file match their hashes; the file is read in
// parallel, one slice per core.
std::vector<std::uint8_t> verify_existing(const ResumeJob& job) {
  const std::vector<torrent::Sha256Digest>& digests = *job.digests;
  const std::uint64_t n = digests.size();
  std::vector<std::uint8_t> good(n, 0);
  const std::uint64_t workers = std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 16);
  const std::uint64_t slice = (n + workers - 1) / workers;
  std::vector<std::jthread> threads;
  for (std::uint64_t w = 0; w < workers && w * slice < n; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::uint8_t> buffer(torrent::TORRENT_PIECE_SIZE);
      for (std::uint64_t i = w * slice; i < std::min(n, (w + 1) * slice); ++i) {
        const std::uint64_t length = torrent::piece_length(job.file_size, i);
        const ssize_t got = ::pread(job.part->fd, buffer.data(), length, static_cast<off_t>(i * torrent::TORRENT_PIECE_SIZE));
        if (got != static_cast<ssize_t>(length)) continue;
        const auto digest = torrent::sha256(std::span(buffer.data(), length));
        good[i] = digest && *digest == digests[i] ? 1 : 0;
      }
    });
  }
  threads.clear();
  return good;
}

Followup apply_resume(ShardNodeState& state, const ResumeJob& job, const std::vector<std::uint8_t>& good,
                      const SendTorrentRequest& send) {
  const auto it = state.active_downloads.find(job.key);
  if (it == state.active_downloads.end() || it->second.part != job.part ||
      it->second.phase != DownloadPhase::Checking) {
    return {};
  }
  DownloadState& download = it->second;
  for (std::uint64_t i = 0; i < good.size(); ++i) {
    if (!good[i]) continue;
    download.piece_states[i] = PieceState::Done;
    ++download.pieces_received;
    download.bytes_received += torrent::piece_length(job.file_size, i);
  }
  print_line(fmt::format("[TORRENT] \U0001f501 Resuming {}: {}/{} pieces already verified in {}",
                         log_text(download.filename), download.pieces_received, download.total_pieces,
                         corvane::log_path(download.part_path)));
  return start_fetching(state, download, send);
}

void print_progress(const DownloadState& download) {
  const std::uint64_t total = download.total_pieces;
  const std::uint64_t received = download.pieces_received;
  const std::uint64_t pct = percent(received, total);
  if (total > kProgressCells && pct % 5 != 0 && received != total) return;
  print_line(fmt::format("[TORRENT] \U0001f4e5 Progress: [{}] {}% ({:.2f} MB / {:.2f} MB) - Piece {}/{}",
                         progress_bar(pct), pct, megabytes(download.bytes_received),
                         megabytes(download.metadata->file_size), received, total));
}

// A piece request that brought nothing usable: asked again, up to the bound.
void retry_piece(ShardNodeState& state, Downloads::iterator it, std::uint64_t index, std::string_view why,
                 const SendTorrentRequest& send) {
  DownloadState& download = it->second;
  download.piece_states[index] = PieceState::Missing;
  download.stalled = true;
  if (++download.attempts[index] >= kMaxPieceAttempts) {
    fail_download(state, it, fmt::format("piece {} failed {} times (last: {})", index, kMaxPieceAttempts, why));
    return;
  }
  download.retry.push_back(index);
  fill_window(download, send);
}

// The piece's digest is computed by the caller, possibly on another thread.
Followup accept_piece(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                      const std::string& info_hash, std::uint64_t index, const std::vector<std::uint8_t>& data,
                      const std::expected<torrent::Sha256Digest, torrent::HashError>& digest,
                      const SendTorrentRequest& send) {
  const auto it = find_by_request(state.active_downloads, request_id);
  if (it == state.active_downloads.end()) return {};
  DownloadState& download = it->second;
  if (download.first_request == request_id) {
    return source_failed(state, it, first_ask_text(download.first_ask),
                         fmt::format("the answer is a PieceData, not a {}",
                                     download.first_ask == FirstAsk::FileList ? "FileList" : "Metadata"));
  }
  const auto asked = download.in_flight.find(request_id);
  if (asked == download.in_flight.end() || download.phase != DownloadPhase::Fetching) return {};
  const std::uint64_t wanted = asked->second;
  download.in_flight.erase(asked);
  const std::string local = state.peer_id.to_string();
  const std::string line = peer_line(local, responder.to_string(), info_hash);
  const std::uint64_t n = download.total_pieces;
  const std::vector<torrent::Sha256Digest>& digests = *download.digests;

  if (responder != download.source_peer || info_hash != download.wire_hash || index != wanted) {
    print_error_line(fmt::format("[TORRENT] \u2717 Answer to the request for piece {} names piece {} of {}: dropped",
                                 wanted, index, hash16(info_hash)));
    print_error_line(line);
    retry_piece(state, it, wanted, "a different piece came back", send);
    return {};
  }
  const std::uint64_t length = torrent::piece_length(download.metadata->file_size, index);
  if (!digest || data.size() != length || *digest != digests[index]) {
    const std::string expected = torrent::to_lower_hex(digests[index]);
    const std::string got = digest ? torrent::to_lower_hex(*digest) : std::string();
    print_error_line(fmt::format("[TORRENT] \u2717 Piece {} hash mismatch! Expected: {}, Got: {}", index,
                                 hash16(expected), hash16(got)));
    print_error_line(line);
    print_error_line("[TORRENT]   Discarding corrupted piece, will re-request");
    retry_piece(state, it, index, "hash mismatch", send);
    return {};
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::pwrite(download.part->fd, data.data() + done, data.size() - done,
                                   static_cast<off_t>(index * torrent::TORRENT_PIECE_SIZE + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      fail_download(state, it, fmt::format("cannot write {}: {}", corvane::log_path(download.part_path),
                                           errno_text(wrote < 0 ? errno : EIO)));
      return {};
    }
    done += static_cast<std::size_t>(wrote);
  }
  download.piece_states[index] = PieceState::Done;
  ++download.pieces_received;
  download.bytes_received += data.size();
  source_answered(download);
  // The piece's three lines in one write: thousands of pieces a second pass
  // here, each holding the node's lock.
  print_line(fmt::format("[TORRENT] \u2713 Piece {}/{} received and verified ({} bytes)\n{}\n"
                         "[TORRENT]   Piece Hash: {} \u2713 | Routing: {}",
                         index, n, data.size(), line, hash16(torrent::to_lower_hex(*digest)), ROUTING_STATUS_TEXT));
  print_progress(download);
  if (download.pieces_received == n) return Followup{std::nullopt, begin_finish(state, download), std::nullopt};
  fill_window(download, send);
  return {};
}

Followup accept_file_list(ShardNodeState& state, Downloads::iterator it, const p2p::PeerId& responder,
                          const std::vector<torrent::TorrentFileInfo>& files, const SendTorrentRequest& send) {
  DownloadState& download = it->second;
  // Only an entry that obeys the info-hash rule names the file: its key is
  // what the metadata must then describe.
  const auto file = std::find_if(files.begin(), files.end(), [&](const torrent::TorrentFileInfo& f) {
    if (f.filename != download.filename || !is_info_hash(f.info_hash)) return false;
    const auto rule = torrent::info_hash(f.filename, f.size);
    return rule && *rule == f.info_hash;
  });
  if (file == files.end()) {
    fail_download(state, it, fmt::format("peer {} does not offer it", responder.to_string()));
    return {};
  }
  source_answered(download);
  download.wire_hash = file->info_hash;
  download.listed_size = file->size;
  download.key_known = true;
  print_line(fmt::format("[TORRENT] Found {} at peer {} (info_hash: {})", log_text(download.filename),
                         responder.to_string(), hash16(download.wire_hash)));
  send_first_request(responder, download, send);
  return {};
}

// Any answer but a piece's: taken as the answer to its own request only.
Followup accept_answer(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                       torrent::TorrentMessage response, const SendTorrentRequest& send) {
  auto* meta = response.get_if<torrent::TorrentMessage::Metadata>();
  if (meta != nullptr) print_metadata(state, responder, meta->metadata);
  const auto it = find_by_request(state.active_downloads, request_id);
  if (it == state.active_downloads.end()) return {};
  DownloadState& download = it->second;
  if (download.first_request == request_id) {
    const FirstAsk ask = download.first_ask;
    download.first_request.reset();
    download.first_ask = FirstAsk::None;
    if (ask == FirstAsk::Metadata && meta != nullptr) {
      return accept_metadata(state, it, std::move(meta->metadata), send);
    }
    if (auto* list = response.get_if<torrent::TorrentMessage::FileList>(); list && ask == FirstAsk::FileList) {
      return accept_file_list(state, it, responder, list->files, send);
    }
    return source_failed(state, it, first_ask_text(ask),
                         fmt::format("the answer is a {}, not a {}", kind_of(response),
                                     ask == FirstAsk::FileList ? "FileList" : "Metadata"));
  }
  const auto asked = download.in_flight.find(request_id);
  const std::uint64_t wanted = asked->second;
  download.in_flight.erase(asked);
  print_error_line(fmt::format("[TORRENT] \u2717 Answer to the request for piece {} of {} is a {}: dropped", wanted,
                               log_text(download.filename), kind_of(response)));
  retry_piece(state, it, wanted, fmt::format("a {} came back", kind_of(response)), send);
  return {};
}

Followup accept_failure(ShardNodeState& state, const p2p::PeerId& peer, p2p::OutboundRequestId request_id,
                        const p2p::OutboundFailure& failure, const SendTorrentRequest& send) {
  const auto it = find_by_request(state.active_downloads, request_id);
  if (it == state.active_downloads.end()) return {};
  DownloadState& download = it->second;
  const std::string why = log_text(p2p::debug_text(failure));
  if (download.first_request == request_id) {
    return source_failed(state, it, first_ask_text(download.first_ask), fmt::format("{} ({})", why, peer.to_string()));
  }
  const std::uint64_t index = download.in_flight.at(request_id);
  download.in_flight.erase(request_id);
  const bool unreachable = failure.kind == p2p::OutboundFailureKind::DialFailure ||
                           failure.kind == p2p::OutboundFailureKind::ConnectionClosed ||
                           failure.kind == p2p::OutboundFailureKind::UnsupportedProtocols;
  if (unreachable) {
    // Not the piece's fault: it is asked again once the source is.
    download.piece_states[index] = PieceState::Missing;
    download.retry.push_back(index);
    if (failure.kind == p2p::OutboundFailureKind::DialFailure) download.source_connected = false;
    return source_failed(state, it, "Piece requests", why);
  }
  print_error_line(fmt::format("[TORRENT] \u26a0\ufe0f  Piece {} of {} not received: {} (attempt {}/{})", index,
                               log_text(download.filename), why, download.attempts[index] + 1, kMaxPieceAttempts));
  retry_piece(state, it, index, why, send);
  return {};
}

// Runs what a handler left, in place (the lock held throughout); a pause is
// only recorded.
void run_in_place(ShardNodeState& state, Followup next, const SendTorrentRequest& send) {
  while (next.resume || next.finish) {
    if (next.resume) {
      const auto good = verify_existing(*next.resume);
      next = apply_resume(state, *next.resume, good, send);
    } else {
      end_finish(state, *next.finish, finish_file(*next.finish));
      next = {};
    }
  }
}

// Runs what a handler left: file work on the disk pool, pauses on a timer,
// taking the lock only to record the outcome.
asio::awaitable<void> run_off_loop(SharedNodeState state, Followup next, SendTorrentRequest send) {
  while (!next.empty()) {
    if (next.pause) {
      asio::steady_timer timer(co_await asio::this_coro::executor, next.pause->delay);
      co_await timer.async_wait(asio::use_awaitable);
      auto locked = co_await state->write();
      end_pause(*locked, next.pause->key, next.pause->token, send);
      next = {};
    } else if (next.resume) {
      const ResumeJob job = *next.resume;
      const auto good = co_await asio::co_spawn(disk_pool(), disk_task(&verify_existing, job), asio::use_awaitable);
      auto locked = co_await state->write();
      next = apply_resume(*locked, job, good, send);
    } else {
      const FinishJob job = *next.finish;
      const auto finished = co_await asio::co_spawn(disk_pool(), disk_task(&finish_file, job), asio::use_awaitable);
      auto locked = co_await state->write();
      end_finish(*locked, job, finished);
      next = {};
    }
  }
}

asio::awaitable<void> run_later(SharedNodeState state, Followup next, SendTorrentRequest send) {
  if (next.empty()) co_return;
  asio::co_spawn(co_await asio::this_coro::executor, run_off_loop(std::move(state), std::move(next), std::move(send)),
                 asio::detached);
}

asio::awaitable<void> piece_task(SharedNodeState state, p2p::PeerId responder, p2p::OutboundRequestId request_id,
                                 torrent::TorrentMessage::PieceData piece, SendTorrentRequest send) {
  const auto digest = torrent::sha256(piece.data);
  Followup next;
  {
    auto locked = co_await state->write();
    next = accept_piece(*locked, responder, request_id, piece.info_hash, piece.piece_index, piece.data, digest, send);
  }
  co_await run_off_loop(state, std::move(next), send);
}

}  // namespace

std::expected<std::string, std::string> ShardNodeState::start_download(std::uint32_t id, const p2p::PeerId& source) {
  const std::string filename = fmt::format("shard-{}.gguf", id);
  for (auto& [hash, download] : active_downloads) {
    if (download.filename != filename) continue;
    // A download under way keeps its key and its source, unless that source
    // is gone or has failed it since its last useful answer: the asker then
    // becomes the source.
    const bool source_lost = !download.source_connected || download.stalled;
    if (download.source_peer == source || !source_lost || download.phase == DownloadPhase::Finishing) return hash;
    print_line(fmt::format("[TORRENT] \U0001f504 Restarting download of shard {} from peer {} (its source {} {})", id,
                           source.to_string(), p2p::debug_optional(download.source_peer),
                           download.source_connected ? "stopped answering" : "is gone"));
    DownloadState restarted;
    restarted.source_peer = source;
    restarted.info_hash = hash;
    // A stand-in key is looked up again in the new source's file list.
    restarted.wire_hash = download.wire_hash == hash ? hash : std::string();
    restarted.filename = filename;
    restarted.target_path = download.target_path;
    restarted.part_path = download.part_path;
    restarted.key_known = !restarted.wire_hash.empty();
    download = std::move(restarted);
    ++downloads_started;
    return hash;
  }
  std::optional<std::string> key;
  for (const auto& [hash, entry] : torrent_files) {
    if (entry.filename == filename) {
      key = hash;
      break;
    }
  }
  const bool key_known = key.has_value();
  if (!key) {
    // A stand-in until the source's file list tells the real key, which
    // depends on the file's size. It stays the download's name.
    auto digest = torrent::sha256(std::span(reinterpret_cast<const std::uint8_t*>(filename.data()), filename.size()));
    if (!digest) return std::unexpected(fmt::format("{}", digest.error()));
    key = torrent::to_lower_hex(*digest);
  }
  DownloadState download;
  download.source_peer = source;
  download.info_hash = *key;
  download.wire_hash = key_known ? *key : std::string();
  download.filename = filename;
  download.target_path = shards_dir / filename;
  download.part_path = shards_dir / part_file_name(filename);
  download.key_known = key_known;
  print_line(fmt::format("[TORRENT] \U0001f4e5 Started download for shard {} (info_hash: {})", id, hash16(*key)));
  print_line(fmt::format("[TORRENT]   Target: {}", corvane::log_path(download.target_path)));
  print_line("[TORRENT]   Status: Requesting metadata from peer...");
  active_downloads.emplace(*key, std::move(download));
  ++downloads_started;
  return *key;
}

void ask_source(ShardNodeState& state, const std::string& info_hash, const SendTorrentRequest& send) {
  const auto it = state.active_downloads.find(info_hash);
  if (it == state.active_downloads.end()) return;
  DownloadState& download = it->second;
  if (download.phase != DownloadPhase::WaitingMetadata || download.first_request || !download.source_peer) return;
  download.pause_token.reset();
  send_first_request(*download.source_peer, download, send);
}

void end_pause(ShardNodeState& state, const std::string& info_hash, std::uint64_t token, const SendTorrentRequest& send) {
  const auto it = state.active_downloads.find(info_hash);
  if (it == state.active_downloads.end() || it->second.pause_token != token) return;
  DownloadState& download = it->second;
  download.pause_token.reset();
  if (download.phase == DownloadPhase::WaitingMetadata) {
    ask_source(state, info_hash, send);
  } else {
    fill_window(download, send);
  }
}

asio::awaitable<void> request_pending_metadata(SharedNodeState state, p2p::PeerId peer, SendTorrentRequest send) {
  auto locked = co_await state->write();
  for (auto& [hash, download] : locked->active_downloads) {
    if (download.source_peer != peer) continue;
    download.source_connected = true;
    if (download.phase != DownloadPhase::WaitingMetadata && download.phase != DownloadPhase::Fetching) continue;
    // The source is back: a pause before asking it again ends now.
    download.pause_token.reset();
    if (download.phase == DownloadPhase::Fetching) {
      fill_window(download, send);
    } else if (!download.first_request) {
      send_first_request(peer, download, send);
    }
  }
}

asio::awaitable<void> note_peer_gone(SharedNodeState state, p2p::PeerId peer) {
  auto locked = co_await state->write();
  for (auto& [hash, download] : locked->active_downloads) {
    if (download.source_peer != peer || download.phase == DownloadPhase::Finishing) continue;
    download.source_connected = false;
    print_error_line(fmt::format(
        "[TORRENT] \u26a0\ufe0f  Source of {} disconnected: the download asks it again, or send LOAD_SHARD from "
        "another peer",
        log_text(download.filename)));
  }
}

asio::awaitable<void> request_new_download(SharedNodeState state, p2p::PeerId source, std::string info_hash,
                                           SendTorrentRequest send) {
  auto locked = co_await state->write();
  const auto it = locked->active_downloads.find(info_hash);
  if (it == locked->active_downloads.end() || it->second.source_peer != source) co_return;
  ask_source(*locked, info_hash, send);
}

void handle_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                     torrent::TorrentMessage response, const SendTorrentRequest& send) {
  if (auto* piece = response.get_if<torrent::TorrentMessage::PieceData>()) {
    handle_piece_response(state, responder, request_id, piece->info_hash, piece->piece_index, std::move(piece->data),
                          send);
    return;
  }
  run_in_place(state, accept_answer(state, responder, request_id, std::move(response), send), send);
}

void handle_file_list_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                               const std::vector<torrent::TorrentFileInfo>& files, const SendTorrentRequest& send) {
  handle_response(state, responder, request_id, torrent::TorrentMessage::FileList{files}, send);
}

void handle_metadata_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                              torrent::TorrentMetadata m, const SendTorrentRequest& send) {
  handle_response(state, responder, request_id, torrent::TorrentMessage::Metadata{std::move(m)}, send);
}

void handle_piece_response(ShardNodeState& state, const p2p::PeerId& responder, p2p::OutboundRequestId request_id,
                           const std::string& info_hash, std::uint64_t index, std::vector<std::uint8_t> data,
                           const SendTorrentRequest& send) {
  const auto digest = torrent::sha256(data);
  run_in_place(state, accept_piece(state, responder, request_id, info_hash, index, data, digest, send), send);
}

void handle_request_failure(ShardNodeState& state, const p2p::PeerId& peer, p2p::OutboundRequestId request_id,
                            const p2p::OutboundFailure& failure, const SendTorrentRequest& send) {
  run_in_place(state, accept_failure(state, peer, request_id, failure, send), send);
}

asio::awaitable<void> handle_torrent_response(SharedNodeState state, p2p::PeerId responder,
                                              p2p::OutboundRequestId request_id, torrent::TorrentMessage response,
                                              SendTorrentRequest send) {
  if (auto* piece = response.get_if<torrent::TorrentMessage::PieceData>()) {
    // Hashed and written on a task of its own: the loop goes on at once and
    // the pieces of the window are checked in parallel.
    asio::co_spawn(co_await asio::this_coro::executor,
                   piece_task(std::move(state), std::move(responder), request_id, std::move(*piece), std::move(send)),
                   asio::detached);
    co_return;
  }
  Followup next;
  {
    auto locked = co_await state->write();
    next = accept_answer(*locked, responder, request_id, std::move(response), send);
  }
  co_await run_later(std::move(state), std::move(next), std::move(send));
}

asio::awaitable<void> handle_torrent_failure(SharedNodeState state, p2p::PeerId peer,
                                             p2p::OutboundRequestId request_id, p2p::OutboundFailure failure,
                                             SendTorrentRequest send) {
  Followup next;
  {
    auto locked = co_await state->write();
    next = accept_failure(*locked, peer, request_id, failure, send);
  }
  co_await run_later(std::move(state), std::move(next), std::move(send));
}

}  // namespace tessivar
