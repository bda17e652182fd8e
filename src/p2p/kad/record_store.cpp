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

void RecordStore::forget_holder(const Stored& stored) {
  if (!stored.from) {
    --own_records_;
    return;
  }
  auto it = per_peer_.find(*stored.from);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

RecordStore::Records::iterator RecordStore::find_live(std::span<const std::uint8_t> key, Clock::time_point now) {
  auto it = records_.find(to_key(key));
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
  if (it == records_.end() || it->second.from) {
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
  ++own_records_;
  return {};
}

void RecordStore::remove_own(std::span<const std::uint8_t> key) {
  auto it = records_.find(to_key(key));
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
  const bool replaces_own_of_peer = it != records_.end() && *it->second.from == peer;
  if (!replaces_own_of_peer) {
    const auto remote = [&] { return records_.size() - own_records_; };
    const bool full = it == records_.end() && remote() >= config_.max_records;
    if (held_by(peer) >= config_.max_records_per_peer || full) remove_expired(now);
    if (held_by(peer) >= config_.max_records_per_peer) return std::unexpected(StoreError::PeerQuota);
    if (it == records_.end() && remote() >= config_.max_records) return std::unexpected(StoreError::MaxRecords);
  }
  const auto expires = now + config_.record_ttl;
  if (it != records_.end()) {
    forget_holder(it->second);
    it->second = Stored{std::move(record), peer, expires};
  } else {
    auto key = record.key;
    records_.emplace(std::move(key), Stored{std::move(record), peer, expires});
  }
  ++per_peer_[peer];
  return RemotePut::Stored;
}

std::optional<Record> RecordStore::get(std::span<const std::uint8_t> key, Clock::time_point now) const {
  auto it = records_.find(to_key(key));
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.record;
}

std::expected<void, StoreError> RecordStore::add_provider(std::span<const std::uint8_t> key, PeerInfo provider) {
  if (key.size() > kMaxKeyBytes) return std::unexpected(StoreError::KeyTooLarge);
  auto it = providers_.find(to_key(key));
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys) return std::unexpected(StoreError::MaxProvidedKeys);
    it = providers_.emplace(to_key(key), std::vector<PeerInfo>{}).first;
  }
  auto& list = it->second;
  std::erase_if(list, [&](const PeerInfo& p) { return p.id == provider.id; });
  if (list.size() >= config_.max_providers_per_key) list.erase(list.begin());
  list.push_back(std::move(provider));
  return {};
}

std::vector<PeerInfo> RecordStore::providers(std::span<const std::uint8_t> key) const {
  auto it = providers_.find(to_key(key));
  return it == providers_.end() ? std::vector<PeerInfo>{} : it->second;
}

}  // namespace p2p::kad
