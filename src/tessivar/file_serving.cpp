#include "tessivar/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "torrent/hash.h"

namespace tessivar {

namespace {

namespace fs = std::filesystem;

// A seeded file opened for reading, closed with the value. Only regular
// files are served: opening never waits (a FIFO in the directory would
// otherwise hold the event loop) and reading a directory yields nothing.
class SeededFile {
 public:
  static std::optional<SeededFile> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    SeededFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
  }
  SeededFile(SeededFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  SeededFile& operator=(SeededFile&&) = delete;
  ~SeededFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The length now, which may differ from the one the scan recorded.
  std::uint64_t size() const { return size_; }

  // Up to `length` bytes from `offset`; fewer when the file ends sooner.
  std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  explicit SeededFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

const torrent::TorrentFileInfo* seeded_entry(const ShardNodeState& state, const std::string& info_hash) {
  const auto it = state.torrent_files.find(info_hash);
  return it == state.torrent_files.end() ? nullptr : &it->second;
}

std::optional<SeededFile> open_seeded(const ShardNodeState& state, const torrent::TorrentFileInfo& entry) {
  return SeededFile::open(state.shards_dir / entry.filename);
}

// Piece by piece, so that a file of many gigabytes is served from one piece
// of memory rather than read whole for every request.
std::optional<torrent::TorrentMessage> answer_piece(const ShardNodeState& state, const torrent::TorrentMessage::RequestPiece& request) {
  const torrent::TorrentFileInfo* entry = seeded_entry(state, request.info_hash);
  if (entry == nullptr) return std::nullopt;
  const auto file = open_seeded(state, *entry);
  if (!file) return std::nullopt;
  if (request.piece_index > std::numeric_limits<std::uint64_t>::max() / torrent::TORRENT_PIECE_SIZE) return std::nullopt;
  const std::uint64_t start = request.piece_index * torrent::TORRENT_PIECE_SIZE;
  if (start >= file->size()) return std::nullopt;
  auto data = file->read_at(start, static_cast<std::size_t>(std::min(torrent::TORRENT_PIECE_SIZE, file->size() - start)));
  if (!data || data->empty()) return std::nullopt;
  return torrent::TorrentMessage::PieceData{request.info_hash, request.piece_index, std::move(*data)};
}

std::optional<torrent::TorrentMessage> answer_metadata(const ShardNodeState& state,
                                              const torrent::TorrentMessage::RequestMetadata& request) {
  const torrent::TorrentFileInfo* entry = seeded_entry(state, request.info_hash);
  if (entry == nullptr) return std::nullopt;
  const auto file = open_seeded(state, *entry);
  if (!file) return std::nullopt;
  torrent::TorrentMetadata metadata{
      .info_hash = request.info_hash,
      .filename = entry->filename,
      // The size the scan recorded, while the hashes describe the content now.
      .file_size = entry->size,
      .piece_size = torrent::TORRENT_PIECE_SIZE,
      .pieces = {},
      .announce = {},
  };
  for (std::uint64_t offset = 0;; offset += torrent::TORRENT_PIECE_SIZE) {
    auto piece = file->read_at(offset, torrent::TORRENT_PIECE_SIZE);
    if (!piece) return std::nullopt;
    if (piece->empty()) break;
    auto hash = torrent::piece_hash(*piece);
    if (!hash) return std::nullopt;
    metadata.pieces.push_back(std::move(*hash));
    if (piece->size() < torrent::TORRENT_PIECE_SIZE) break;
  }
  return torrent::TorrentMessage::Metadata{std::move(metadata)};
}

torrent::TorrentMessage answer_list(const ShardNodeState& state) {
  torrent::TorrentMessage::FileList list;
  list.files.reserve(state.torrent_files.size());
  for (const auto& [hash, entry] : state.torrent_files) list.files.push_back(entry);
  return list;
}

}  // namespace

std::optional<torrent::TorrentMessage> answer_file_request(const ShardNodeState& state, const torrent::TorrentMessage& request) {
  if (const auto* piece = request.get_if<torrent::TorrentMessage::RequestPiece>()) return answer_piece(state, *piece);
  if (const auto* meta = request.get_if<torrent::TorrentMessage::RequestMetadata>()) return answer_metadata(state, *meta);
  if (request.get_if<torrent::TorrentMessage::ListFiles>() != nullptr) return answer_list(state);
  return std::nullopt;
}

asio::awaitable<void> handle_file_request(SharedNodeState state, torrent::TorrentMessage request, FileReplyChannel channel) {
  auto locked = co_await state->write();
  if (auto answer = answer_file_request(*locked, request)) {
    // A requester that has gone meanwhile simply misses the answer.
    (void)channel.send(std::move(*answer));
  }
}

}  // namespace tessivar
