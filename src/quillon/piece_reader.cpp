#include "quillon/piece_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "torrent/hash.h"

namespace quillon {
namespace {

using torrent::TORRENT_PIECE_SIZE;

// Files shorter than this are hashed on the reading thread: starting a thread
// would cost more than it saves.
constexpr std::uint64_t kOverlapMinPieces = 8;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Fills `buf` from the file; returns the bytes read, fewer only at end of file.
std::expected<std::size_t, std::error_code> read_full(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Hashes pieces [0, published) as the reader publishes them. The reader sets
// kDone in `state` once it publishes its last piece; the low bits count the
// pieces ready. Only whole pieces are published, and the buffer does not move
// while the hasher runs.
class PieceHasher {
 public:
  static constexpr std::uint64_t kDone = std::uint64_t{1} << 63;

  PieceHasher(std::span<const std::uint8_t> bytes, std::vector<std::string>& hashes) : bytes_(bytes), hashes_(hashes) {}

  void publish(std::uint64_t ready, bool done) {
    state_.store(ready | (done ? kDone : 0), std::memory_order_release);
    state_.notify_one();
  }

  void run() {
    for (std::uint64_t i = 0;; ++i) {
      std::uint64_t s = state_.load(std::memory_order_acquire);
      while ((s & ~kDone) <= i) {
        if (s & kDone) return;
        state_.wait(s, std::memory_order_acquire);
        s = state_.load(std::memory_order_acquire);
      }
      auto hash =
          torrent::piece_hash(bytes_.subspan(i * torrent::TORRENT_PIECE_SIZE, torrent::piece_length(bytes_.size(), i)));
      if (!hash) {
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      hashes_[i] = std::move(*hash);
    }
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::vector<std::string>& hashes_;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace

std::expected<PiecedFile, std::error_code> read_pieces(const std::filesystem::path& path) {
  // O_NONBLOCK: should a pipe have taken the file's place since it was
  // listed, opening it must not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::uint64_t expected_size = static_cast<std::uint64_t>(st.st_size);
  auto content = FileContent::allocate(expected_size);
  if (!content) return std::unexpected(content.error());
  const std::uint64_t full_pieces = expected_size / torrent::TORRENT_PIECE_SIZE;
  std::vector<std::string> hashes(torrent::piece_count(expected_size));

  // Pieces are published only when read whole, so a file that shrinks under
  // us leaves its last, short piece to the inline pass below.
  std::uint64_t total = 0;
  std::uint64_t published = 0;
  bool at_end = false;
  std::error_code read_error;
  {
    PieceHasher hasher(content->bytes(), hashes);
    std::jthread hashing;
    if (hashes.size() >= kOverlapMinPieces) hashing = std::jthread([&hasher] { hasher.run(); });
    for (std::uint64_t i = 0; i < hashes.size(); ++i) {
      const std::uint64_t length = torrent::piece_length(expected_size, i);
      auto n = read_full(fd.get(), content->bytes().data() + i * torrent::TORRENT_PIECE_SIZE, length);
      if (!n) {
        read_error = n.error();
        break;
      }
      total += *n;
      if (*n < length) {
        at_end = true;
        break;
      }
      published = i + 1;
      if (hashing.joinable()) hasher.publish(published, false);
    }
    hasher.publish(published, true);
    if (hashing.joinable()) {
      hashing.join();
    } else {
      hasher.run();
    }
    if (read_error) return std::unexpected(read_error);
    if (hasher.failed()) return std::unexpected(std::make_error_code(std::errc::not_supported));
  }

  // What is read is what counts: a file that grew since fstat is read on to
  // its new end.
  while (!at_end) {
    if (auto grown = content->grow(total + torrent::TORRENT_PIECE_SIZE); !grown) return std::unexpected(grown.error());
    auto n = read_full(fd.get(), content->bytes().data() + total, torrent::TORRENT_PIECE_SIZE);
    if (!n) return std::unexpected(n.error());
    total += *n;
    at_end = *n < torrent::TORRENT_PIECE_SIZE;
  }
  content->truncate(total);

  // Whole pieces of the first layout keep their hashes; a last piece whose
  // length changed, and anything past it, is hashed here.
  const std::uint64_t still_valid = total == expected_size ? published : std::min(published, full_pieces);
  PiecedFile out;
  out.size = total;
  out.piece_hashes = std::move(hashes);
  out.piece_hashes.resize(torrent::piece_count(total));
  const std::span<const std::uint8_t> bytes = std::as_const(*content).bytes();
  for (std::uint64_t i = 0; i < out.piece_hashes.size(); ++i) {
    const auto piece = bytes.subspan(i * torrent::TORRENT_PIECE_SIZE, torrent::piece_length(total, i));
    out.pieces.push_back(piece);
    if (i < still_valid) continue;
    auto hash = torrent::piece_hash(piece);
    if (!hash) return std::unexpected(std::make_error_code(std::errc::not_supported));
    out.piece_hashes[i] = std::move(*hash);
  }
  out.content = std::make_shared<const FileContent>(std::move(*content));
  return out;
}

}  // namespace quillon
