/*
 * Computes SHA-256 hashes of a file's pieces on a HashingPool, and reads single pieces, checking
 * in both cases that the file did not change meanwhile. hash_file_pieces posts a HashJob. Its
 * start() opens the file, sizes the result from the file's stamp and splits the 16-piece chunks
 * among up to pool-size workers. The last worker to finish calls finish(), which compares the
 * stamp taken at open with a fresh fstat. When the file changed or was cut short, finish() starts
 * over with a new job, up to three attempts in all. read_stamped_piece makes the same check for
 * one piece.
 */
#include "torrent/piece_hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <utility>

namespace torrent {
namespace {

namespace fs = std::filesystem;

// Pieces one worker takes at a time: big enough that reads are long and
// sequential, small enough that the workers' buffers stay a few megabytes.
constexpr std::uint64_t kChunkPieces = 16;
// A file that keeps changing under the hasher is given up on after this.
constexpr int kMaxAttempts = 3;

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor and closes it on destruction. Move assignment swaps, so the old descriptor
// is closed along with the moved-from object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opening never waits (a FIFO put in a file's place would otherwise hold the
// thread) and only a regular file is accepted.
std::expected<std::pair<FileDescriptor, FileStamp>, std::error_code> open_regular(const fs::path& path) {
  // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The stamp comes from the open descriptor, so it describes the file actually being read, even
  // if the path is later replaced.
  const FileStamp stamp = stamp_of(st);
  return std::pair{std::move(fd), stamp};
}

// Fills `length` bytes from `offset`; fewer only at end of file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint8_t* buf, std::size_t length,
                                                     std::uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop continues; EINTR is retried. A return of
  // 0 means end of file, and the short count tells the caller the file ended early.
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buf + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Each posted task holds a shared_ptr to the job, so the job lives until the last worker and
// finish() are done.
class HashJob : public std::enable_shared_from_this<HashJob> {
 public:
  HashJob(HashingPool& pool, fs::path path, HashesDone done, int attempt)
      : pool_(pool), path_(std::move(path)), done_(std::move(done)), attempt_(attempt) {}

  static void post(HashingPool& pool, fs::path path, HashesDone done, int attempt) {
    auto job = std::make_shared<HashJob>(pool, std::move(path), std::move(done), attempt);
    pool.post([job] { job->start(); });
  }

 private:
  void start() {
    auto opened = open_regular(path_);
    if (!opened) return done_(std::unexpected(opened.error()));
    fd_ = std::move(opened->first);
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    out_ = std::make_shared<FilePieceHashes>();
    out_->stamp = opened->second;
    out_->pieces.resize(piece_count(out_->stamp.size));
    // Rounds up. Example: 40 pieces make 3 chunks of 16, 16 and 8.
    chunks_ = (out_->pieces.size() + kChunkPieces - 1) / kChunkPieces;
    const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(pool_.size(), chunks_));
    // With no chunks, finish() runs here at once and no worker is posted.
    if (workers == 0) return finish();
    // Set before any worker is posted, so a worker that ends quickly cannot bring the count to
    // zero early.
    running_.store(workers);
    workers_ = workers;
    for (unsigned i = 0; i < workers; ++i) pool_.post([self = shared_from_this(), i] { self->work(i); });
  }

  // Each worker reads one contiguous stretch of the file, so that every
  // reader goes forwards through the file and read-ahead serves it.
  void work(unsigned worker) {
    const std::uint64_t size = out_->stamp.size;
    // Sized for one chunk, or for the whole file when the file is smaller.
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, kChunkPieces * TORRENT_PIECE_SIZE));
    // Worker i takes the chunks from chunks_*i/workers_ up to chunks_*(i+1)/workers_. Example: 10
    // chunks on 3 workers gives the ranges 0–3, 3–6 and 6–10.
    const std::uint64_t end = chunks_ * (worker + 1) / workers_;
    for (std::uint64_t chunk = chunks_ * worker / workers_; chunk < end; ++chunk) {
      // Stops after another worker's failure or when the pool is stopping, but still falls through
      // to the decrement below.
      if (failed_.load() || pool_.stopping()) break;
      const std::uint64_t first = chunk * kChunkPieces;
      const std::uint64_t offset = first * TORRENT_PIECE_SIZE;
      // The last chunk may be shorter than the buffer.
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
      auto got = read_at(fd_.get(), buffer.data(), length, offset);
      if (!got || *got < length) {
        // A file cut short while we read it is hashed again from the start.
        fail(got ? std::make_error_code(std::errc::resource_unavailable_try_again) : got.error());
        break;
      }
      // piece_length gives the shorter last piece, and the bound on pieces.size() stops inside the
      // last chunk.
      for (std::uint64_t i = first; i < first + kChunkPieces && i < out_->pieces.size(); ++i) {
        const std::span<const std::uint8_t> piece(buffer.data() + (i - first) * TORRENT_PIECE_SIZE,
                                                  piece_length(size, i));
        auto digest = sha256(piece);
        if (!digest) {
          fail(std::make_error_code(std::errc::not_supported));
          break;
        }
        out_->pieces[i] = *digest;
      }
    }
    // fetch_sub returns the old value, so only the worker that takes the count from 1 to 0 calls
    // finish().
    if (running_.fetch_sub(1) == 1) finish();
  }

  // The first error is kept under the mutex. failed_ lets workers notice the failure without
  // taking the lock.
  void fail(std::error_code error) {
    std::lock_guard lock(error_mutex_);
    if (!error_) error_ = error;
    failed_.store(true);
  }

  // Runs once, on the last worker to end.
  void finish() {
    // When the pool is stopping, the job reports operation_canceled and is not retried.
    if (pool_.stopping()) return done_(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
    std::error_code error;
    {
      std::lock_guard lock(error_mutex_);
      error = error_;
    }
    if (!error) {
      struct stat st {};
      // A fresh fstat compared with the stamp from open catches a file written or replaced during
      // hashing.
      if (::fstat(fd_.get(), &st) != 0) {
        error = last_error();
      } else if (stamp_of(st) != out_->stamp) {
        error = std::make_error_code(std::errc::resource_unavailable_try_again);
      }
    }
    if (!error) return done_(std::shared_ptr<const FilePieceHashes>(std::move(out_)));
    // Only try_again errors are retried, each time with a new job and a new open. attempt_ runs 0,
    // 1, 2, so three tries at most; the third failure is reported.
    if (error == std::errc::resource_unavailable_try_again && attempt_ + 1 < kMaxAttempts) {
      return post(pool_, std::move(path_), std::move(done_), attempt_ + 1);
    }
    done_(std::unexpected(error));
  }

  HashingPool& pool_;
  fs::path path_;
  HashesDone done_;
  int attempt_;
  FileDescriptor fd_;
  std::shared_ptr<FilePieceHashes> out_;
  std::uint64_t chunks_ = 0;
  unsigned workers_ = 1;
  std::atomic<unsigned> running_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::error_code error_;
};

}  // namespace

// mtime is combined into nanoseconds so that changes within one second still differ.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::string> FilePieceHashes::hex() const {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& digest : pieces) out.push_back(to_lower_hex(digest));
  return out;
}

// Follows the path without opening the file and accepts only a regular file.
std::expected<FileStamp, std::error_code> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return stamp_of(st);
}

void hash_file_pieces(HashingPool& pool, fs::path path, HashesDone done) {
  HashJob::post(pool, std::move(path), std::move(done), 0);
}

// Blocks on the future until done runs on a pool thread. The promise stays on this stack until
// get() returns.
HashesResult hash_file_pieces_now(HashingPool& pool, fs::path path) {
  std::promise<HashesResult> promise;
  auto result = promise.get_future();
  hash_file_pieces(pool, std::move(path), [&promise](HashesResult r) { promise.set_value(std::move(r)); });
  return result.get();
}

// Every error, and an index past the end, both become nullopt.
std::optional<std::vector<std::uint8_t>> read_file_piece(const fs::path& path, std::uint64_t index) {
  auto piece = read_stamped_piece(path, index);
  if (!piece) return std::nullopt;
  return std::move(piece->data);
}

std::expected<StampedPiece, std::error_code> read_stamped_piece(const fs::path& path, std::uint64_t index) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  StampedPiece out{opened->second, std::nullopt};
  const std::uint64_t size = out.stamp.size;
  // An index whose offset would overflow is treated like one past the end: the stamp is returned
  // with no data.
  if (index > std::numeric_limits<std::uint64_t>::max() / TORRENT_PIECE_SIZE) return out;
  const std::uint64_t start = index * TORRENT_PIECE_SIZE;
  // Past the end is not an error: the result has the stamp and no data.
  if (start >= size) return out;
  // The last piece may be shorter than TORRENT_PIECE_SIZE.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(TORRENT_PIECE_SIZE, size - start)));
  auto got = read_at(opened->first.get(), bytes.data(), bytes.size(), start);
  if (!got) return std::unexpected(got.error());
  struct stat st {};
  // fstat comes after the read, so any change during the read shows up in the stamp.
  if (::fstat(opened->first.get(), &st) != 0) return std::unexpected(last_error());
  // Cut short or written meanwhile: the bytes may mix two states.
  if (*got < bytes.size() || stamp_of(st) != out.stamp) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  out.data = std::move(bytes);
  return out;
}

}  // namespace torrent
