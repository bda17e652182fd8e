#pragma once

// Book-keeping of relay reservations and open circuits, with the limits of
// RelayConfig. Pure; the relay server holds it under its lock.

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "p2p/identity/peer_id.h"
#include "p2p/relay/config.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

class Reservations {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reservations(const RelayConfig& config) : config_(config) {}

  enum class Outcome { Accepted, Renewed, Refused };
  // `ip` groups reservations by the address the peer connects from.
  Outcome reserve(const PeerId& peer, const std::string& ip, Clock::time_point now);
  bool has_reservation(const PeerId& peer, Clock::time_point now) const;
  void remove(const PeerId& peer);
  std::size_t size() const { return reservations_.size(); }

  // Counts a circuit from src to dst when the limits allow it.
  std::expected<void, Status> open_circuit(const PeerId& src, const PeerId& dst);
  void close_circuit(const PeerId& src, const PeerId& dst);
  std::size_t circuits() const { return circuits_; }

 private:
  struct Entry {
    std::string ip;
    Clock::time_point expires;
  };
  void expire(Clock::time_point now);

  const RelayConfig& config_;
  std::unordered_map<PeerId, Entry> reservations_;
  std::unordered_map<PeerId, std::size_t> circuits_per_peer_;
  std::size_t circuits_ = 0;
};

}  // namespace p2p::relay
