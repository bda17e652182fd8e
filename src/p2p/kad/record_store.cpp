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
  }
  return "store error";
}

RecordStore::RecordStore(RecordStoreConfig config) : config_(config) {}

std::expected<void, StoreError> RecordStore::put(Record record) {
  if (record.key.size() > kMaxKeyBytes) return std::unexpected(StoreError::KeyTooLarge);
  if (record.value.size() > config_.max_value_bytes) return std::unexpected(StoreError::ValueTooLarge);
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  if (records_.size() >= config_.max_records) return std::unexpected(StoreError::MaxRecords);
  auto key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

std::optional<Record> RecordStore::get(std::span<const std::uint8_t> key) const {
  auto it = records_.find(to_key(key));
  if (it == records_.end()) return std::nullopt;
  return it->second;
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
