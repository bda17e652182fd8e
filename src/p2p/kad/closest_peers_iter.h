#pragma once

// The iterative lookup of the peers closest to a key: at most `alpha` requests
// in flight; finished when the `k` closest peers not known to have failed have
// all answered, or when nobody is left to ask. Pure state machine: the query
// coroutine sends the requests and reports each outcome back.

#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/kad/key.h"
#include "p2p/kad/message.h"

namespace p2p::kad {

class ClosestPeersIter {
 public:
  ClosestPeersIter(KeyHash target, PeerId local, std::size_t k, std::size_t alpha);

  // Adds candidates learned from a response (or the seeds, from `depth` 0).
  void add_candidates(const std::vector<PeerInfo>& peers, std::size_t depth);
  // The next peer to ask, or nullopt when none may be asked right now.
  std::optional<PeerInfo> next();
  void on_success(const PeerId& peer, const std::vector<PeerInfo>& closer);
  void on_failure(const PeerId& peer);

  bool finished() const;
  std::size_t in_flight() const { return in_flight_; }
  // Depth (hops from our own table) at which `peer` was learned.
  std::size_t depth_of(const PeerId& peer) const;
  // The k closest peers that answered, nearest first.
  std::vector<PeerInfo> closest_succeeded() const;
  std::size_t requests() const { return requests_; }
  std::size_t failures() const { return failures_; }

 private:
  enum class State { NotContacted, Waiting, Succeeded, Failed };
  struct Candidate {
    Distance distance;
    PeerInfo info;
    State state = State::NotContacted;
    std::size_t depth = 0;
  };
  Candidate* find(const PeerId& peer);

  KeyHash target_;
  PeerId local_;
  std::size_t k_;
  std::size_t alpha_;
  std::vector<Candidate> candidates_;  // sorted by distance
  std::size_t in_flight_ = 0;
  std::size_t requests_ = 0;
  std::size_t failures_ = 0;
};

}  // namespace p2p::kad
