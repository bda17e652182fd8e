/*
 * Connects two Stream ends in memory. Each direction is a shared byte queue under a mutex, bounded
 * by a capacity; one end writes into it and the other reads from it. Readers and writers wait on
 * one-token channels that the other side signals. After waking they always recheck the queue under
 * the lock, since a token only says that something may have changed.
 */
#include "p2p/io/memory_stream.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace p2p {
namespace {

using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// One direction of the pipe.
struct Direction {
  // Each channel buffers a single token, so a signal sent while no one waits is kept for the next
  // waiter.
  explicit Direction(asio::any_io_executor ex, std::size_t cap)
      : capacity(cap), readable(ex, 1), writable(ex, 1) {}

  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool write_closed = false;  // writer closed its half: reader sees end of stream
  bool broken = false;        // either end gone or reset
  Signal readable;            // a token is left whenever bytes or a close arrive
  Signal writable;            // a token is left whenever room frees up

  // try_send fails quietly when a token is already pending, which folds repeated signals into one
  // wake-up.
  static void notify(Signal& s) { s.try_send(asio::error_code{}, 0); }
  void wake_all() {
    notify(readable);
    notify(writable);
  }
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // Our inbound direction is marked broken and emptied. The outbound one keeps its queued bytes,
  // so the peer can still read them before it sees a reset, or it sees a plain end of stream if we
  // had closed writing.
  ~MemoryStream() override {
    mark_broken(*in_, false);
    mark_broken(*out_, true);
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    for (;;) {
      {
        std::lock_guard lock(in_->mutex);
        // Buffered bytes are returned before an end or a reset is reported, so bytes queued before
        // a close still reach the reader.
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          Direction::notify(in_->writable);
          co_return n;
        }
        if (in_->write_closed) co_return 0;
        if (in_->broken) co_return std::unexpected(IoError{IoErrorKind::ConnectionReset, "stream reset by peer"});
      }
      // The wait happens outside the lock. as_tuple turns a channel error into a value instead of
      // an exception, and the loop rechecks either way.
      co_await in_->readable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    for (;;) {
      {
        std::lock_guard lock(out_->mutex);
        if (out_->write_closed) co_return std::unexpected(IoError{IoErrorKind::BrokenPipe, "write after close"});
        if (out_->broken) co_return std::unexpected(IoError{IoErrorKind::ConnectionReset, "stream reset by peer"});
        // Writes may be partial: with capacity 4 and 3 bytes queued, a 5-byte write stores 1 byte
        // and returns 1.
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          const std::size_t n = std::min(room, buf.size());
          out_->bytes.insert(out_->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          Direction::notify(out_->readable);
          co_return n;
        }
      }
      co_await out_->writable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<IoResult<void>> close_write() override {
    std::lock_guard lock(out_->mutex);
    if (out_->broken) co_return std::unexpected(IoError{IoErrorKind::ConnectionReset, "stream reset by peer"});
    out_->write_closed = true;
    Direction::notify(out_->readable);
    co_return IoResult<void>{};
  }

  // Both queues are emptied and marked broken, and every waiter is woken to recheck.
  void reset() override {
    mark_broken(*in_, false);
    mark_broken(*out_, false);
  }

 private:
  // An orderly end (our writing half closed) stays readable for the peer.
  static void mark_broken(Direction& d, bool keep_if_closed) {
    std::lock_guard lock(d.mutex);
    if (keep_if_closed && d.write_closed) return;
    d.broken = true;
    if (!keep_if_closed) d.bytes.clear();
    d.wake_all();
  }

  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_memory_pipe(asio::any_io_executor executor,
                                                                              std::size_t capacity) {
  auto a_to_b = std::make_shared<Direction>(executor, capacity);
  auto b_to_a = std::make_shared<Direction>(executor, capacity);
  // The first end reads b_to_a and writes a_to_b; the second is its mirror.
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace p2p
