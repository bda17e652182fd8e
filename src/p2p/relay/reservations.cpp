/*
 * Tracks relay reservations per peer, each with an expiry time, and counts open circuits overall
 * and per peer against the configured limits. Stale reservations are dropped only when reserve
 * runs, so has_reservation checks expiry itself. Circuit counts are separate from reservations,
 * and each close_circuit must name the same src and dst as its open_circuit.
 */
#include "p2p/relay/reservations.h"

namespace p2p::relay {

void Reservations::expire(Clock::time_point now) {
  std::erase_if(reservations_, [&](const auto& kv) { return kv.second.expires <= now; });
}

Reservations::Outcome Reservations::reserve(const PeerId& peer, const std::string& ip, Clock::time_point now) {
  expire(now);
  const auto expires = now + config_.reservation_duration;
  // A renewal skips both limits and overwrites the stored ip with the current one.
  if (auto it = reservations_.find(peer); it != reservations_.end()) {
    it->second = Entry{ip, expires};
    return Outcome::Renewed;
  }
  if (reservations_.size() >= config_.max_reservations) return Outcome::Refused;
  std::size_t same_ip = 0;
  // Counts only live entries, because expire ran first; with max_reservations_per_ip 2 and two
  // live entries from one ip, a third new peer from it is refused.
  for (const auto& [_, e] : reservations_) same_ip += e.ip == ip ? 1 : 0;
  if (same_ip >= config_.max_reservations_per_ip) return Outcome::Refused;
  reservations_.emplace(peer, Entry{ip, expires});
  return Outcome::Accepted;
}

bool Reservations::has_reservation(const PeerId& peer, Clock::time_point now) const {
  auto it = reservations_.find(peer);
  return it != reservations_.end() && it->second.expires > now;
}

void Reservations::remove(const PeerId& peer) { reservations_.erase(peer); }

std::expected<void, Status> Reservations::open_circuit(const PeerId& src, const PeerId& dst) {
  if (circuits_ >= config_.max_circuits) return std::unexpected(Status::ResourceLimitExceeded);
  const auto count = [&](const PeerId& p) {
    auto it = circuits_per_peer_.find(p);
    return it == circuits_per_peer_.end() ? std::size_t{0} : it->second;
  };
  // A circuit counts against both ends, so with max_circuits_per_peer 1 a peer already in any
  // circuit can join no other.
  if (count(src) >= config_.max_circuits_per_peer || count(dst) >= config_.max_circuits_per_peer) {
    return std::unexpected(Status::ResourceLimitExceeded);
  }
  ++circuits_;
  ++circuits_per_peer_[src];
  ++circuits_per_peer_[dst];
  return {};
}

void Reservations::close_circuit(const PeerId& src, const PeerId& dst) {
  // Per-peer entries are erased at zero, so the map holds only peers with open circuits.
  if (circuits_ > 0) --circuits_;
  for (const auto* p : {&src, &dst}) {
    auto it = circuits_per_peer_.find(*p);
    if (it == circuits_per_peer_.end()) continue;
    if (--it->second == 0) circuits_per_peer_.erase(it);
  }
}

}  // namespace p2p::relay
