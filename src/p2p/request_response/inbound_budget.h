#pragma once

// Memory for inbound requests, shared by every peer: a peer that opens many
// streams and never finishes them must not make the node buffer without
// bound. Each inbound exchange takes a lease and reserves bytes on it as they
// arrive; a reservation beyond the budget's total, or beyond what one peer
// may hold, fails and the exchange's stream is reset at once. Responses to
// our own requests are not counted: we chose to ask for them, and each
// protocol bounds them by kind.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/identity/peer_id.h"
#include "p2p/io/stream.h"

namespace p2p {

struct InboundBudgetLimits {
  // Enough for several of the largest commands at once (a JSON message is at
  // most 8 MiB), while all peers together stay far below what a node can
  // afford to hold.
  std::size_t total_bytes = 96 * 1024 * 1024;
  // Two of the largest commands in flight from one peer.
  std::size_t per_peer_bytes = 16 * 1024 * 1024;
};

class InboundBudget : public std::enable_shared_from_this<InboundBudget> {
 public:
  // Bytes reserved for one exchange with one peer, given back when the lease
  // is destroyed. Not thread-safe itself: one exchange uses it at a time.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // False, reserving nothing, when `bytes` more would pass either limit.
    bool reserve(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    friend class InboundBudget;
    Lease(std::shared_ptr<InboundBudget> budget, PeerId peer) : budget_(std::move(budget)), peer_(std::move(peer)) {}
    void release();

    std::shared_ptr<InboundBudget> budget_;
    PeerId peer_;
    std::size_t held_ = 0;
  };

  static std::shared_ptr<InboundBudget> create(InboundBudgetLimits limits = {});

  Lease lease(const PeerId& peer);

  const InboundBudgetLimits& limits() const { return limits_; }
  std::size_t used() const;
  std::size_t used_by(const PeerId& peer) const;

 private:
  explicit InboundBudget(InboundBudgetLimits limits) : limits_(limits) {}
  bool take(const PeerId& peer, std::size_t bytes);
  void give_back(const PeerId& peer, std::size_t bytes);

  const InboundBudgetLimits limits_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<PeerId, std::size_t> per_peer_;
};

// A stream whose reads reserve every byte they return on `lease`; a read
// whose bytes do not fit fails, so the caller resets the stream rather than
// buffer them. Writes and closing pass through.
class BudgetedStream final : public Stream {
 public:
  BudgetedStream(Stream& inner, InboundBudget::Lease& lease) : inner_(inner), lease_(lease) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return inner_.write_some(buf);
  }
  asio::awaitable<IoResult<void>> close_write() override { return inner_.close_write(); }
  void reset() override { inner_.reset(); }

 private:
  Stream& inner_;
  InboundBudget::Lease& lease_;
};

}  // namespace p2p
