#pragma once

// The Kademlia routing table: 256 buckets of at most k peers each, indexed by
// the XOR distance between SHA-256 keys. Pure data structure; the behaviour
// decides who enters.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/kad/key.h"
#include "p2p/kad/message.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

struct RoutingEntry {
  PeerId peer;
  KeyHash key;
  std::vector<Multiaddr> addresses;  // newest last
  bool connected = false;
  std::chrono::steady_clock::time_point last_seen{};
};

enum class InsertOutcome {
  Inserted,      // a new peer
  AddressAdded,  // a known peer with an address it did not have
  Unchanged,     // a known peer and address
  BucketFull,    // the bucket holds k peers that are all still connected
  Invalid,       // the local peer itself
};

class RoutingTable {
 public:
  RoutingTable(PeerId local, std::size_t bucket_size);

  // A peer that is connected may take the place of the longest-unseen
  // disconnected entry of a full bucket; otherwise a full bucket keeps its
  // peers, as Kademlia prefers long-lived contacts.
  InsertOutcome add_address(const PeerId& peer, const Multiaddr& address, bool connected,
                            std::chrono::steady_clock::time_point now);
  void set_connected(const PeerId& peer, bool connected, std::chrono::steady_clock::time_point now);
  void remove(const PeerId& peer);

  const RoutingEntry* find(const PeerId& peer) const;
  // Up to `count` peers closest to `target`, nearest first, without `exclude`.
  std::vector<PeerInfo> closest(const KeyHash& target, std::size_t count,
                                const std::optional<PeerId>& exclude = std::nullopt) const;
  std::vector<PeerId> peers() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const PeerId& local_peer() const { return local_; }

 private:
  RoutingEntry* find_mut(const PeerId& peer);

  PeerId local_;
  KeyHash local_key_;
  std::size_t bucket_size_;
  std::array<std::vector<RoutingEntry>, 256> buckets_;
};

}  // namespace p2p::kad
