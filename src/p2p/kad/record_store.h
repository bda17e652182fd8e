#pragma once

// In-memory store of DHT records and provider entries, bounded in count and
// size so that no peer can grow it without limit. Records have no expiry.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/kad/message.h"

namespace p2p::kad {

struct RecordStoreConfig {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_provided_keys = 1024;
  std::size_t max_providers_per_key = 20;
};

enum class StoreError { MaxRecords, ValueTooLarge, KeyTooLarge, MaxProvidedKeys };
std::string_view to_string(StoreError error);

class RecordStore {
 public:
  explicit RecordStore(RecordStoreConfig config = {});

  // Replacing the record of a key already held always succeeds within the
  // value bound, so a full store still takes updates of what it holds.
  std::expected<void, StoreError> put(Record record);
  std::optional<Record> get(std::span<const std::uint8_t> key) const;
  std::size_t size() const { return records_.size(); }

  // Providers of a key; the oldest entry makes room when a key has too many.
  std::expected<void, StoreError> add_provider(std::span<const std::uint8_t> key, PeerInfo provider);
  std::vector<PeerInfo> providers(std::span<const std::uint8_t> key) const;

 private:
  using Key = std::vector<std::uint8_t>;
  RecordStoreConfig config_;
  std::map<Key, Record, std::less<>> records_;
  std::map<Key, std::vector<PeerInfo>, std::less<>> providers_;
};

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::StoreError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::StoreError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
