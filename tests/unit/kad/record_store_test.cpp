#include <gtest/gtest.h>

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
Record record(std::string_view key, std::string_view value = "v") { return {bytes(key), bytes(value), std::nullopt}; }
p2p::PeerId peer() { return p2p::Keypair::generate_ed25519().peer_id(); }

// Room for 6 remote records, 2 per peer, each living an hour.
RecordStoreConfig small_record_store() {
  RecordStoreConfig config;
  config.max_records = 6;
  config.max_records_per_peer = 2;
  config.record_ttl = 1h;
  return config;
}

std::string value_of(const RecordStore& store, std::string_view key, Clock::time_point now) {
  auto r = store.get(bytes(key), now);
  return r ? std::string(r->value.begin(), r->value.end()) : std::string("<none>");
}

TEST(KadRecordStore, OnePeerStoresNoMoreThanItsQuota) {
  RecordStore store(small_record_store());
  const auto t = Clock::now();
  const auto a = peer(), b = peer(), c = peer(), d = peer();
  EXPECT_TRUE(store.put_from(a, record("a1"), t));
  EXPECT_TRUE(store.put_from(a, record("a2"), t));
  EXPECT_EQ(store.put_from(a, record("a3"), t).error(), StoreError::PeerQuota);
  // A peer at its quota still updates what it stored...
  EXPECT_EQ(store.put_from(a, record("a1", "new"), t), RemotePut::Stored);
  EXPECT_EQ(value_of(store, "a1", t), "new");
  // ...but cannot take over a record another peer stored.
  EXPECT_TRUE(store.put_from(b, record("b1"), t));
  EXPECT_EQ(store.put_from(a, record("b1", "mine"), t).error(), StoreError::PeerQuota);
  EXPECT_EQ(value_of(store, "b1", t), "v");
  // Others are not held back by it, up to the bound of the whole store.
  EXPECT_TRUE(store.put_from(b, record("b2"), t));
  EXPECT_TRUE(store.put_from(c, record("c1"), t));
  EXPECT_TRUE(store.put_from(c, record("c2"), t));
  EXPECT_EQ(store.put_from(d, record("d1"), t).error(), StoreError::MaxRecords);
  // A record taken over from another peer counts for the new one only.
  EXPECT_TRUE(store.put_from(d, record("c1", "d's"), t));
  EXPECT_EQ(store.put_from(c, record("c3"), t).error(), StoreError::MaxRecords);
  // Remote records never crowd out our own.
  EXPECT_TRUE(store.put(record("own"), t));
  EXPECT_EQ(value_of(store, "own", t), "v");
}

TEST(KadRecordStore, RecordsNotStoredAgainExpireAndMakeRoomBeforeARefusal) {
  RecordStore store(small_record_store());
  const auto t = Clock::now();
  const auto a = peer(), b = peer(), c = peer(), late = peer();
  for (const auto& [p, keys] : {std::pair{a, "a"}, std::pair{b, "b"}, std::pair{c, "c"}}) {
    EXPECT_TRUE(store.put_from(p, record(std::string(keys) + "1"), t));
    EXPECT_TRUE(store.put_from(p, record(std::string(keys) + "2"), t));
  }
  EXPECT_TRUE(store.put(record("own"), t));
  // Half-way, a stores one of its records again and b one of its own.
  const auto half = t + 30min;
  EXPECT_TRUE(store.put_from(a, record("a1", "again"), half));
  EXPECT_TRUE(store.put(record("own", "again"), half));

  // Just before the time-to-live everything is there and the store is full.
  const auto before = t + 1h - 1ms;
  EXPECT_EQ(store.put_from(late, record("late"), before).error(), StoreError::MaxRecords);
  EXPECT_EQ(store.put_from(a, record("a3"), before).error(), StoreError::PeerQuota);
  EXPECT_EQ(value_of(store, "c2", before), "v");

  // At the time-to-live, what was not stored again is no longer served...
  const auto at = t + 1h;
  EXPECT_EQ(value_of(store, "c2", at), "<none>");
  EXPECT_EQ(value_of(store, "a1", at), "again");
  EXPECT_EQ(value_of(store, "own", at), "again");
  // ...and makes room before a store would be refused: for a new peer, and
  // within the quota of a peer whose records went.
  EXPECT_EQ(store.put_from(late, record("late"), at), RemotePut::Stored);
  EXPECT_EQ(store.put_from(a, record("a3"), at), RemotePut::Stored);
  EXPECT_EQ(store.size(), 4u);  // a1, a3, late, own
  EXPECT_EQ(value_of(store, "a1", half + 1h), "<none>");
}

TEST(KadRecordStore, ARemoteStoreNeverReplacesOurOwnRecord) {
  RecordStore store(small_record_store());
  const auto t = Clock::now();
  const auto a = peer();
  EXPECT_TRUE(store.put(record("ours", "ours"), t));
  EXPECT_EQ(store.put_from(a, record("ours", "theirs"), t), RemotePut::KeptOwn);
  EXPECT_EQ(value_of(store, "ours", t), "ours");
  // Kept stores count against nobody's quota.
  EXPECT_TRUE(store.put_from(a, record("a1"), t));
  EXPECT_TRUE(store.put_from(a, record("a2"), t));
  // Our own store replaces a remote one and frees its place in the quota.
  EXPECT_TRUE(store.put(record("a2", "ours now"), t));
  EXPECT_EQ(store.put_from(a, record("a2", "back"), t), RemotePut::KeptOwn);
  EXPECT_EQ(store.put_from(a, record("a3"), t), RemotePut::Stored);
  // Once we stop storing it, our record is gone like any other.
  EXPECT_EQ(store.put_from(peer(), record("ours", "theirs"), t + 1h), RemotePut::Stored);
  EXPECT_EQ(value_of(store, "ours", t + 1h), "theirs");
}

TEST(KadInbound, PutValueForOurOwnKeyIsAnsweredButKeepsOurRecord) {
  auto local = p2p::Keypair::generate_ed25519();
  auto sender = p2p::Keypair::generate_ed25519();
  RoutingTable table(local.peer_id(), 20);
  RecordStore store;
  const auto key = bytes("/llama-cluster/c/shard/0");
  ASSERT_TRUE(store.put(Record{key, bytes("ours"), std::nullopt}));

  Message put{MessageType::PutValue, key, Record{key, bytes("theirs"), std::nullopt}, {}, {}};
  auto answered = answer_request(put, sender.peer_id(), table, store, 20);
  ASSERT_TRUE(answered && answered->response);
  EXPECT_FALSE(answered->store_error);
  EXPECT_EQ(*answered->response, put);

  auto got = answer_request(Message{MessageType::GetValue, key, std::nullopt, {}, {}}, sender.peer_id(), table,
                            store, 20);
  ASSERT_TRUE(got && got->response && got->response->record);
  EXPECT_EQ(got->response->record->value, bytes("ours"));
}

TEST(KadInbound, PutValueBeyondThePeersQuotaIsRefused) {
  auto local = p2p::Keypair::generate_ed25519();
  auto sender = p2p::Keypair::generate_ed25519();
  RoutingTable table(local.peer_id(), 20);
  RecordStore store(small_record_store());
  for (int i = 0; i < 3; ++i) {
    const auto key = bytes("k" + std::to_string(i));
    Message put{MessageType::PutValue, key, Record{key, bytes("v"), std::nullopt}, {}, {}};
    auto answered = answer_request(put, sender.peer_id(), table, store, 20);
    ASSERT_TRUE(answered);
    if (i < 2) {
      EXPECT_TRUE(answered->response) << i;
    } else {
      EXPECT_FALSE(answered->response);
      EXPECT_EQ(answered->store_error, StoreError::PeerQuota);
    }
  }
}

}  // namespace
