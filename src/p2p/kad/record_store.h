#pragma once

// In-memory store of DHT records and provider entries, bounded in count and
// size so that no peer can grow it without limit. A record or a provider
// entry lives for a time-to-live from its latest store; what remote peers put
// is bounded per peer, so that one peer cannot fill the store, and a remote
// record never replaces one this node published itself.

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
// How long a provider entry lives without being announced again: the
// provider validity of libp2p's DHTs, which their providers announce again
// well within.
inline constexpr std::chrono::hours kProviderTtl{48};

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
  // Keys one peer may be listed as a provider of at a time (a peer announces
  // only itself).
  std::size_t max_provided_keys_per_peer = 64;
  // A provider entry not announced again within this time is gone.
  std::chrono::milliseconds provider_ttl = kProviderTtl;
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

  // Providers of a key; the entry announced longest ago makes room when a
  // key has too many. A provider announcing a key again refreshes its entry;
  // one at its quota of keys is refused a new key, as is a new key when the
  // store holds as many as it may, once expired entries made what room they
  // could.
  std::expected<void, StoreError> add_provider(std::span<const std::uint8_t> key, PeerInfo provider,
                                               Clock::time_point now = Clock::now());
  std::vector<PeerInfo> providers(std::span<const std::uint8_t> key, Clock::time_point now = Clock::now()) const;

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

  struct Provider {
    PeerInfo info;
    Clock::time_point expires;
  };
  // Oldest announcement first: with one time-to-live for all, also the
  // first to expire.
  using ProviderList = std::vector<Provider>;
  std::size_t keys_provided_by(const PeerId& peer) const;
  void forget_provider(const PeerId& peer);
  void remove_expired_providers(Clock::time_point now);

  RecordStoreConfig config_;
  Records records_;
  std::size_t own_records_ = 0;
  std::unordered_map<PeerId, std::size_t> per_peer_;
  std::map<Key, ProviderList, std::less<>> providers_;
  std::unordered_map<PeerId, std::size_t> provided_by_;
};

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::StoreError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::StoreError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
