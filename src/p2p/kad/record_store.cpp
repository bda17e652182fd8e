/*
 * Keeps records and provider announcements in memory, with expiry times and per-source quotas. A
 * stored record with no `from` is our own and is counted in own_records_; one from a peer is
 * counted in per_peer_. forget_holder undoes either count, so every insert, overwrite and erase
 * must move those counters with it. Expired entries are purged lazily, on lookup of their key or
 * when a limit is reached, not on a timer. Providers are kept per key in arrival order, and
 * provided_by_ counts the keys each peer provides.
 */
#include "p2p/kad/record_store.h"

#include <algorithm>

#include "p2p/kad/limits.h"

namespace p2p::kad {
namespace {
std::vector<std::uint8_t> to_key(std::span<const std::uint8_t> key) { return {key.begin(), key.end()}; }
}  // namespace

std::string_view to_string(StoreError error) {
  switch (error) {
    case StoreError::MaxRecords: return "the store cannot store any more records";
    case StoreError::ValueTooLarge: return "the record value is too large";
    case StoreError::KeyTooLarge: return "the record key is too large";
    case StoreError::MaxProvidedKeys: return "the store cannot store any more provider keys";
    case StoreError::PeerQuota: return "the peer has stored as many records as one peer may";
  }
  return "store error";
}

RecordStore::RecordStore(RecordStoreConfig config) : config_(config) {}

std::expected<void, StoreError> RecordStore::check_size(const Record& record) const {
  if (record.key.size() > kMaxKeyBytes) return std::unexpected(StoreError::KeyTooLarge);
  if (record.value.size() > config_.max_value_bytes) return std::unexpected(StoreError::ValueTooLarge);
  return {};
}

std::size_t RecordStore::held_by(const PeerId& peer) const {
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

// Must run before every erase or overwrite of an entry. A count that reaches zero is erased, so
// per_peer_ holds only peers with records.
void RecordStore::forget_holder(const Stored& stored) {
  if (!stored.from) {
    --own_records_;
    return;
  }
  auto it = per_peer_.find(*stored.from);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

// Returns end() both for a missing key and for an expired one, which is erased on the way; a
// returned entry is therefore always live.
RecordStore::Records::iterator RecordStore::find_live(std::span<const std::uint8_t> key, Clock::time_point now) {
  auto it = records_.find(to_key(key));
  // expires == now counts as expired here, matching get.
  if (it == records_.end() || it->second.expires > now) return it;
  forget_holder(it->second);
  records_.erase(it);
  return records_.end();
}

std::size_t RecordStore::remove_expired(Clock::time_point now) {
  return std::erase_if(records_, [&](const auto& entry) {
    if (entry.second.expires > now) return false;
    forget_holder(entry.second);
    return true;
  });
}

std::expected<void, StoreError> RecordStore::put(Record record, Clock::time_point now) {
  if (auto ok = check_size(record); !ok) return ok;
  auto it = find_live(record.key, now);
  // Room is needed unless this overwrites an own record already counted: a new key, or a peer's
  // copy taken over, adds one to own_records_.
  if (it == records_.end() || it->second.from) {
    // Purges only at the cap, so a put below it costs no scan.
    if (own_records_ >= config_.max_records) remove_expired(now);
    if (own_records_ >= config_.max_records) return std::unexpected(StoreError::MaxRecords);
  }
  const auto expires = now + config_.record_ttl;
  if (it != records_.end()) {
    forget_holder(it->second);
    it->second = Stored{std::move(record), std::nullopt, expires};
  } else {
    auto key = record.key;
    records_.emplace(std::move(key), Stored{std::move(record), std::nullopt, expires});
  }
  // Balances the forget_holder above on overwrite; an own record replaced goes 5 to 4 to 5.
  ++own_records_;
  return {};
}

void RecordStore::remove_own(std::span<const std::uint8_t> key) {
  auto it = records_.find(to_key(key));
  // A peer's copy under this key is left alone.
  if (it == records_.end() || it->second.from) return;
  forget_holder(it->second);
  records_.erase(it);
}

std::expected<RemotePut, StoreError> RecordStore::put_from(const PeerId& peer, Record record, Clock::time_point now) {
  if (auto ok = check_size(record); !ok) return std::unexpected(ok.error());
  auto it = find_live(record.key, now);
  // The publisher's copy is the right one: a peer's store never replaces it
  // (it is answered as stored all the same, as other implementations do).
  if (it != records_.end() && !it->second.from) return RemotePut::KeptOwn;
  // `from` is set here since own records returned above. A peer refreshing its own key skips the
  // checks: forget_holder lowers its count and it rises again below.
  const bool replaces_own_of_peer = it != records_.end() && *it->second.from == peer;
  if (!replaces_own_of_peer) {
    // Peer-held records are all those not own, capped by max_records apart from own ones; 10
    // records with 4 own leave 6 remote.
    const auto remote = [&] { return records_.size() - own_records_; };
    // Taking over another peer's copy of an existing key needs no new place, so only a new key can
    // find the store full.
    const bool full = it == records_.end() && remote() >= config_.max_records;
    if (held_by(peer) >= config_.max_records_per_peer || full) remove_expired(now);
    if (held_by(peer) >= config_.max_records_per_peer) return std::unexpected(StoreError::PeerQuota);
    if (it == records_.end() && remote() >= config_.max_records) return std::unexpected(StoreError::MaxRecords);
  }
  const auto expires = now + config_.record_ttl;
  if (it != records_.end()) {
    forget_holder(it->second);
    // The previous holder's count drops, the new peer takes the entry and the expiry restarts.
    it->second = Stored{std::move(record), peer, expires};
  } else {
    auto key = record.key;
    records_.emplace(std::move(key), Stored{std::move(record), peer, expires});
  }
  ++per_peer_[peer];
  return RemotePut::Stored;
}

// An expired entry is hidden but stays stored until find_live or a purge removes it.
std::optional<Record> RecordStore::get(std::span<const std::uint8_t> key, Clock::time_point now) const {
  auto it = records_.find(to_key(key));
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.record;
}

std::size_t RecordStore::keys_provided_by(const PeerId& peer) const {
  auto it = provided_by_.find(peer);
  return it == provided_by_.end() ? 0 : it->second;
}

void RecordStore::forget_provider(const PeerId& peer) {
  auto it = provided_by_.find(peer);
  if (it != provided_by_.end() && --it->second == 0) provided_by_.erase(it);
}

void RecordStore::remove_expired_providers(Clock::time_point now) {
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) {
      if (p.expires > now) return false;
      forget_provider(p.info.id);
      return true;
    });
    // A key whose list emptied is dropped so it stops counting toward max_provided_keys.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

std::expected<void, StoreError> RecordStore::add_provider(std::span<const std::uint8_t> key, PeerInfo provider,
                                                          Clock::time_point now) {
  if (key.size() > kMaxKeyBytes) return std::unexpected(StoreError::KeyTooLarge);
  const auto listed = [&](const ProviderList& list) {
    return std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.info.id == provider.id; });
  };
  auto it = providers_.find(to_key(key));
  // An announcement again only refreshes the entry, also one that expired
  // and is still held: it takes no new place.
  const bool again = it != providers_.end() && listed(it->second) != it->second.end();
  if (!again) {
    // Reads `it` each call, so after a purge it sees the key's fresh lookup.
    const auto keys_full = [&] { return it == providers_.end() && providers_.size() >= config_.max_provided_keys; };
    if (keys_provided_by(provider.id) >= config_.max_provided_keys_per_peer || keys_full()) {
      remove_expired_providers(now);
      // The purge may have erased this key's list, so it is looked up again.
      it = providers_.find(to_key(key));
    }
    if (keys_provided_by(provider.id) >= config_.max_provided_keys_per_peer) {
      return std::unexpected(StoreError::PeerQuota);
    }
    if (keys_full()) return std::unexpected(StoreError::MaxProvidedKeys);
  }
  if (it == providers_.end()) it = providers_.emplace(to_key(key), ProviderList{}).first;
  auto& list = it->second;
  if (again) {
    // A refresh moves the provider to the back with a new expiry, making it the newest and last to
    // be evicted.
    list.erase(listed(list));
  } else {
    // A full list evicts its front, the oldest, since pushes go to the back; that provider's key
    // count drops with it.
    if (list.size() >= config_.max_providers_per_key) {
      forget_provider(list.front().info.id);
      list.erase(list.begin());
    }
    ++provided_by_[provider.id];
  }
  list.push_back(Provider{std::move(provider), now + config_.provider_ttl});
  return {};
}

// Returns copies of the unexpired providers in list order, oldest first.
std::vector<PeerInfo> RecordStore::providers(std::span<const std::uint8_t> key, Clock::time_point now) const {
  std::vector<PeerInfo> live;
  auto it = providers_.find(to_key(key));
  if (it == providers_.end()) return live;
  for (const auto& p : it->second) {
    if (p.expires > now) live.push_back(p.info);
  }
  return live;
}

}  // namespace p2p::kad
