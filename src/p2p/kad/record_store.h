#pragma once

// In-memory store of DHT records and provider entries, bounded in count and
// size so that no peer can grow it without limit. A record lives for a
// time-to-live from its latest store; records put by remote peers are
// bounded per peer, so that one peer cannot fill the store, and never replace
// a record this node published itself.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "p2p/kad/message.h"

namespace p2p::kad {

// How long a record lives without being stored again, as libp2p's own DHTs
// keep records.
inline constexpr std::chrono::hours kRecordTtl{36};

struct RecordStoreConfig {
  // Records held for remote peers; our own are bounded by the same figure,
  // separately, so that remote records never crowd them out.
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_provided_keys = 1024;
  std::size_t max_providers_per_key = 20;
  // Records one remote peer may have stored here at a time.
  std::size_t max_records_per_peer = 64;
  // A record not stored again within this time is gone.
  std::chrono::milliseconds record_ttl = kRecordTtl;
};

enum class StoreError { MaxRecords, ValueTooLarge, KeyTooLarge, MaxProvidedKeys, PeerQuota };
std::string_view to_string(StoreError error);

// What a remote store did: stored, or left the record we published ourselves
// in place.
enum class RemotePut { Stored, KeptOwn };

class RecordStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordStore(RecordStoreConfig config = {});

  // Our own record, replacing whatever the key held. Replacing the record of
  // a key already held always succeeds within the value bound.
  std::expected<void, StoreError> put(Record record, Clock::time_point now = Clock::now());
  // A record `peer` asked us to store. Records that have outlived their
  // time-to-live make room before a store is refused.
  std::expected<RemotePut, StoreError> put_from(const PeerId& peer, Record record,
                                                Clock::time_point now = Clock::now());
  std::optional<Record> get(std::span<const std::uint8_t> key, Clock::time_point now = Clock::now()) const;
  // Drops our own record of `key`, if we hold one; a record held for a
  // remote peer stays.
  void remove_own(std::span<const std::uint8_t> key);
  // Records held, expired ones not yet dropped included.
  std::size_t size() const { return records_.size(); }
  std::size_t remove_expired(Clock::time_point now);

  // Providers of a key; the oldest entry makes room when a key has too many.
  std::expected<void, StoreError> add_provider(std::span<const std::uint8_t> key, PeerInfo provider);
  std::vector<PeerInfo> providers(std::span<const std::uint8_t> key) const;

 private:
  using Key = std::vector<std::uint8_t>;
  struct Stored {
    Record record;
    std::optional<PeerId> from;  // none: we published it
    Clock::time_point expires;
  };
  using Records = std::map<Key, Stored, std::less<>>;

  std::expected<void, StoreError> check_size(const Record& record) const;
  std::size_t held_by(const PeerId& peer) const;
  void forget_holder(const Stored& stored);
  Records::iterator find_live(std::span<const std::uint8_t> key, Clock::time_point now);

  RecordStoreConfig config_;
  Records records_;
  std::size_t own_records_ = 0;
  std::unordered_map<PeerId, std::size_t> per_peer_;
  std::map<Key, std::vector<PeerInfo>, std::less<>> providers_;
};

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::StoreError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::StoreError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
