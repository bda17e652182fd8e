#pragma once

// A receive window that grows while its reader keeps up: when a whole window
// is read within a few round trips, the window is what holds the peer back,
// and it may double. A reader that falls behind never earns more, so a peer
// that writes faster than the node reads makes it hold only the window it
// started with.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>

namespace p2p::quic {

class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint64_t initial) : size_(initial) {}

  std::uint64_t size() const { return size_; }

  // `n` bytes were read at `now`: how many bytes the window would grow by,
  // at most `limit` in all (0 most of the time). The caller grants what it
  // can of them with grow().
  std::uint64_t wanted(std::uint64_t n, ngtcp2_tstamp now, ngtcp2_duration rtt, std::uint64_t limit) {
    if (round_start_ == 0) round_start_ = now;
    round_read_ += n;
    if (round_read_ < size_) return 0;
    const bool quick = now - round_start_ < 4 * rtt;
    round_read_ = 0;
    round_start_ = now;
    return quick && size_ < limit ? std::min(size_, limit - size_) : 0;
  }
  void grow(std::uint64_t bytes) { size_ += bytes; }

 private:
  std::uint64_t size_;
  std::uint64_t round_read_ = 0;
  ngtcp2_tstamp round_start_ = 0;
};

}  // namespace p2p::quic
