/*
 * Keeps known peers in buckets picked by bucket_index from the local key and each peer's key hash,
 * with at most bucket_size_ entries per bucket. A peer id is hashed again on each lookup, and only
 * its own bucket is searched. add_address refreshes a known entry, appends a new one, or, for a
 * connected newcomer meeting a full bucket, replaces the disconnected entry seen longest ago.
 * closest and size walk all 256 buckets, so their cost grows with the table.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>

#include "p2p/kad/limits.h"

namespace p2p::kad {

RoutingTable::RoutingTable(PeerId local, std::size_t bucket_size)
    : local_(std::move(local)), local_key_(key_hash(local_)), bucket_size_(bucket_size) {}

// A negative index is never stored under; add_address reports it as Invalid, and here it simply
// finds nothing.
RoutingEntry* RoutingTable::find_mut(const PeerId& peer) {
  const int index = bucket_index(local_key_, key_hash(peer));
  if (index < 0) return nullptr;
  auto& bucket = buckets_[static_cast<std::size_t>(index)];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  return it == bucket.end() ? nullptr : &*it;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  // The lookup writes nothing, so the const overload reuses the mutable one.
  return const_cast<RoutingTable*>(this)->find_mut(peer);
}

InsertOutcome RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, bool connected,
                                        std::chrono::steady_clock::time_point now) {
  const KeyHash key = key_hash(peer);
  const int index = bucket_index(local_key_, key);
  if (index < 0) return InsertOutcome::Invalid;
  auto& bucket = buckets_[static_cast<std::size_t>(index)];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  // A known peer can only gain connected status here; only set_connected clears it. last_seen is
  // refreshed even when the address is already listed.
  if (it != bucket.end()) {
    it->connected = it->connected || connected;
    it->last_seen = now;
    auto& addrs = it->addresses;
    if (std::find(addrs.begin(), addrs.end(), address) != addrs.end()) return InsertOutcome::Unchanged;
    // New addresses go to the back, so the front is the oldest and drops first: if the cap were 3,
    // [a, b, c] plus d becomes [b, c, d].
    if (addrs.size() >= kMaxAddressesPerPeer) addrs.erase(addrs.begin());
    addrs.push_back(address);
    return InsertOutcome::AddressAdded;
  }
  // A disconnected newcomer never evicts anyone. A connected one takes the slot of the
  // disconnected entry with the earliest last_seen, the first such entry on ties; when all entries
  // are connected it is refused.
  if (bucket.size() >= bucket_size_) {
    if (!connected) return InsertOutcome::BucketFull;
    auto victim = bucket.end();
    for (auto e = bucket.begin(); e != bucket.end(); ++e) {
      if (!e->connected && (victim == bucket.end() || e->last_seen < victim->last_seen)) victim = e;
    }
    if (victim == bucket.end()) return InsertOutcome::BucketFull;
    bucket.erase(victim);
  }
  // The key hash is kept in the entry so closest need not rehash every peer.
  bucket.push_back(RoutingEntry{peer, key, {address}, connected, now});
  return InsertOutcome::Inserted;
}

// An unknown peer is ignored, not added.
void RoutingTable::set_connected(const PeerId& peer, bool connected, std::chrono::steady_clock::time_point now) {
  if (auto* e = find_mut(peer)) {
    e->connected = connected;
    e->last_seen = now;
  }
}

// Removing a peer that is not held does nothing.
void RoutingTable::remove(const PeerId& peer) {
  const int index = bucket_index(local_key_, key_hash(peer));
  if (index < 0) return;
  auto& bucket = buckets_[static_cast<std::size_t>(index)];
  std::erase_if(bucket, [&](const RoutingEntry& e) { return e.peer == peer; });
}

std::vector<PeerInfo> RoutingTable::closest(const KeyHash& target, std::size_t count,
                                            const std::optional<PeerId>& exclude) const {
  // Every entry except `exclude` is paired with its distance to `target`, and only the first n are
  // sorted; partial_sort is not stable, so the order among equal distances is unspecified.
  std::vector<std::pair<Distance, const RoutingEntry*>> all;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) {
      if (exclude && e.peer == *exclude) continue;
      all.emplace_back(distance(target, e.key), &e);
    }
  }
  // Clamping keeps the sort bound in range: count 20 with 7 entries sorts and returns all 7, and
  // count 0 returns nothing.
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerInfo> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* e = all[i].second;
    out.push_back(PeerInfo{e->peer, e->addresses,
                           e->connected ? ConnectionType::Connected : ConnectionType::NotConnected});
  }
  return out;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::vector<PeerId> out;
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) out.push_back(e.peer);
  return out;
}

// empty() calls this too, so it also walks all 256 buckets.
std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& bucket : buckets_) n += bucket.size();
  return n;
}

}  // namespace p2p::kad
