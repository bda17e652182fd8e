// Provider entries are bounded like records: per announcing peer, in keys
// for the whole store, and in time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "p2p/identity/keypair.h"
#include "p2p/kad/inbound.h"
#include "p2p/kad/record_store.h"
#include "support/bytes.h"

namespace {

using namespace p2p::kad;
using namespace std::chrono_literals;
using Clock = RecordStore::Clock;

using testsupport::bytes;
p2p::PeerId new_peer() { return p2p::Keypair::generate_ed25519().peer_id(); }
PeerInfo info(const p2p::PeerId& id) { return PeerInfo{id, {}, ConnectionType::NotConnected}; }

// Room for 4 provided keys, 2 providers per key and 2 keys per provider,
// each entry living an hour.
RecordStoreConfig small_provider_store() {
  RecordStoreConfig config;
  config.max_provided_keys = 4;
  config.max_providers_per_key = 2;
  config.max_provided_keys_per_peer = 2;
  config.provider_ttl = 1h;
  return config;
}

std::vector<p2p::PeerId> providers_of(const RecordStore& store, std::string_view key, Clock::time_point now) {
  std::vector<p2p::PeerId> ids;
  for (const auto& p : store.providers(bytes(key), now)) ids.push_back(p.id);
  return ids;
}

std::optional<StoreError> add(RecordStore& store, std::string_view key, const p2p::PeerId& id, Clock::time_point now) {
  auto added = store.add_provider(bytes(key), info(id), now);
  return added ? std::nullopt : std::optional(added.error());
}

// The way in from the network: ADD_PROVIDER from `sender` for itself.
std::optional<StoreError> announce(RecordStore& store, const std::vector<std::uint8_t>& key,
                                   const p2p::Keypair& sender, Clock::time_point now) {
  static const auto local = p2p::Keypair::generate_ed25519().peer_id();
  RoutingTable table(local, 20);
  Message add{MessageType::AddProvider, key, std::nullopt, {}, {info(sender.peer_id())}};
  auto answered = answer_request(add, sender.peer_id(), table, store, 20, now);
  EXPECT_TRUE(answered);
  return answered ? answered->store_error : std::nullopt;
}

TEST(KadProviders, OnePeerAnnouncingEveryKeyLocksNobodyElseOut) {
  RecordStore store;  // the bounds every node runs with
  const auto t = Clock::now();
  const auto greedy = p2p::Keypair::generate_ed25519();
  const auto other = p2p::Keypair::generate_ed25519();
  const RecordStoreConfig defaults;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < defaults.max_provided_keys; ++i) {
    const auto refused = announce(store, bytes("greedy/" + std::to_string(i)), greedy, t);
    if (!refused) {
      ++taken;
      continue;
    }
    EXPECT_EQ(*refused, StoreError::PeerQuota) << i;
  }
  EXPECT_EQ(taken, defaults.max_provided_keys_per_peer);
  EXPECT_LT(taken, defaults.max_provided_keys);

  // Another peer still announces a key nobody provided yet, and is found.
  EXPECT_EQ(announce(store, bytes("other/0"), other, t), std::nullopt);
  EXPECT_EQ(providers_of(store, "other/0", t), std::vector{other.peer_id()});

  // The greedy peer's entries last the provider validity, no longer; then it
  // may announce as many keys again.
  const auto expiry = t + defaults.provider_ttl;
  EXPECT_EQ(providers_of(store, "greedy/0", expiry - 1ms), std::vector{greedy.peer_id()});
  EXPECT_TRUE(providers_of(store, "greedy/0", expiry).empty());
  EXPECT_EQ(announce(store, bytes("greedy/late"), greedy, expiry), std::nullopt);
}

TEST(KadProviders, QuotaPerPeerAndCapOnKeys) {
  RecordStore store(small_provider_store());
  const auto t = Clock::now();
  const auto a = new_peer(), b = new_peer(), c = new_peer(), d = new_peer();
  EXPECT_EQ(add(store, "k1", a, t), std::nullopt);
  EXPECT_EQ(add(store, "k2", a, t), std::nullopt);
  EXPECT_EQ(add(store, "k3", a, t), StoreError::PeerQuota);
  // An announcement again takes no new place.
  EXPECT_EQ(add(store, "k1", a, t), std::nullopt);
  EXPECT_EQ(providers_of(store, "k1", t), std::vector{a});
  // Another peer is not held back by it, up to the cap on keys.
  EXPECT_EQ(add(store, "k3", b, t), std::nullopt);
  EXPECT_EQ(add(store, "k4", b, t), std::nullopt);
  EXPECT_EQ(add(store, "k5", c, t), StoreError::MaxProvidedKeys);
  // Keys already held still take providers.
  EXPECT_EQ(add(store, "k1", c, t), std::nullopt);
  EXPECT_EQ(providers_of(store, "k1", t), (std::vector{a, c}));
  // A full key drops its oldest announcement, which frees that provider's
  // place in its quota.
  EXPECT_EQ(add(store, "k1", d, t), std::nullopt);
  EXPECT_EQ(providers_of(store, "k1", t), (std::vector{c, d}));
  EXPECT_EQ(add(store, "k3", a, t), std::nullopt);
  EXPECT_EQ(providers_of(store, "k3", t), (std::vector{b, a}));
  EXPECT_EQ(add(store, "k4", a, t), StoreError::PeerQuota);
}

TEST(KadProviders, EntriesNotAnnouncedAgainExpireAndMakeRoomBeforeARefusal) {
  RecordStore store(small_provider_store());
  const auto t = Clock::now();
  const auto a = new_peer(), b = new_peer(), late = new_peer();
  EXPECT_EQ(add(store, "a1", a, t), std::nullopt);
  EXPECT_EQ(add(store, "a2", a, t), std::nullopt);
  EXPECT_EQ(add(store, "b1", b, t), std::nullopt);
  EXPECT_EQ(add(store, "b2", b, t), std::nullopt);
  // Half-way, a announces one of its keys again.
  const auto half = t + 30min;
  EXPECT_EQ(add(store, "a1", a, half), std::nullopt);

  // Just before the time-to-live everything is there and every bound holds.
  const auto before = t + 1h - 1ms;
  EXPECT_EQ(providers_of(store, "b2", before), std::vector{b});
  EXPECT_EQ(add(store, "a3", a, before), StoreError::PeerQuota);
  EXPECT_EQ(add(store, "late", late, before), StoreError::MaxProvidedKeys);

  // At the time-to-live, what was not announced again is no longer served...
  const auto at = t + 1h;
  EXPECT_TRUE(providers_of(store, "b2", at).empty());
  EXPECT_TRUE(providers_of(store, "a2", at).empty());
  EXPECT_EQ(providers_of(store, "a1", at), std::vector{a});
  // ...and makes room before a refusal: within the quota of a peer whose
  // entries went, and for a new key.
  EXPECT_EQ(add(store, "a3", a, at), std::nullopt);
  EXPECT_EQ(add(store, "late", late, at), std::nullopt);
  EXPECT_EQ(providers_of(store, "late", at), std::vector{late});
  EXPECT_TRUE(providers_of(store, "a1", half + 1h).empty());
}

}  // namespace
