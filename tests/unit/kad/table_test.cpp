/*
 * Unit tests of the Kademlia building blocks with no network: the bucket index taken from two key
 * hashes, the routing table's per-bucket bound and closest-peer order, the record store's bounds,
 * the filter on dialable addresses, and the closest-peers lookup iterator driven by simulated
 * peers. Each test builds its own objects and time points, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/identity/keypair.h"
#include "p2p/kad/address_filter.h"
#include "p2p/kad/closest_peers_iter.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"
#include "support/bytes.h"

namespace {

using namespace p2p::kad;
using Clock = std::chrono::steady_clock;

// The parse result is dereferenced unchecked, so every literal passed here must be a valid
// multiaddr.
p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }
using testsupport::bytes;

TEST(KadKey, BucketIndexFollowsTheHighestDifferingBit) {
  KeyHash a{};
  KeyHash b{};
  // Equal keys share no differing bit, so they fall in no bucket.
  EXPECT_EQ(bucket_index(a, b), -1);
  b[31] = 1;
  EXPECT_EQ(bucket_index(a, b), 0);
  b[0] = 0x80;
  EXPECT_EQ(bucket_index(a, b), 255);
  // b[31] is still 1, but the highest differing bit decides: bit 0 of byte 0 is 31 * 8 = 248 bits
  // above the last bit.
  b[0] = 0x01;
  EXPECT_EQ(bucket_index(a, b), 248);
}

TEST(KadRoutingTable, KeepsAtMostKPeersPerBucketAndReturnsTheClosest) {
  auto local = p2p::Keypair::generate_ed25519().peer_id();
  RoutingTable table(local, 2);
  const auto now = Clock::now();
  // The table's own peer is never inserted, connected or not.
  EXPECT_EQ(table.add_address(local, addr("/ip4/127.0.0.1/udp/1/quic-v1"), true, now), InsertOutcome::Invalid);

  // Half of all keys fall in the farthest bucket: fill it with disconnected peers.
  std::vector<p2p::PeerId> far;
  // A random peer lands in bucket 255 with about even odds, so this loop ends after a few tries.
  while (far.size() < 3) {
    auto p = p2p::Keypair::generate_ed25519().peer_id();
    if (bucket_index(key_hash(local), key_hash(p)) == 255) far.push_back(p);
  }
  EXPECT_EQ(table.add_address(far[0], addr("/ip4/127.0.0.1/udp/1/quic-v1"), false, now), InsertOutcome::Inserted);
  // A known address changes nothing; a second address for a held peer reports AddressAdded and
  // takes no new place, as the size check below confirms.
  EXPECT_EQ(table.add_address(far[0], addr("/ip4/127.0.0.1/udp/1/quic-v1"), false, now), InsertOutcome::Unchanged);
  EXPECT_EQ(table.add_address(far[0], addr("/ip4/127.0.0.1/udp/2/quic-v1"), false, now), InsertOutcome::AddressAdded);
  EXPECT_EQ(table.add_address(far[1], addr("/ip4/127.0.0.1/udp/3/quic-v1"), false, now), InsertOutcome::Inserted);
  // Full: a disconnected newcomer stays out, a connected one replaces the
  // longest-unseen disconnected entry.
  EXPECT_EQ(table.add_address(far[2], addr("/ip4/127.0.0.1/udp/4/quic-v1"), false, now), InsertOutcome::BucketFull);
  // The later time point leaves the disconnected entries the longest unseen, and the eviction
  // keeps the bucket at 2.
  EXPECT_EQ(table.add_address(far[2], addr("/ip4/127.0.0.1/udp/4/quic-v1"), true, now + std::chrono::seconds(1)),
            InsertOutcome::Inserted);
  EXPECT_EQ(table.size(), 2u);

  // Return values are ignored: peers falling in full buckets are refused, the rest fill the table
  // for the closest query.
  for (int i = 0; i < 30; ++i) table.add_address(p2p::Keypair::generate_ed25519().peer_id(),
                                                 addr("/ip4/127.0.0.1/udp/5/quic-v1"), true, now);
  const KeyHash target = key_hash(bytes("some key"));
  auto closest = table.closest(target, 5);
  ASSERT_EQ(closest.size(), 5u);
  for (std::size_t i = 1; i < closest.size(); ++i) {
    // Strict order holds because the distinct peers have distinct hashes.
    EXPECT_LT(distance(target, key_hash(closest[i - 1].id)), distance(target, key_hash(closest[i].id)));
  }
  // Nothing in the table is closer than the fifth returned.
  for (const auto& p : table.peers()) {
    if (std::any_of(closest.begin(), closest.end(), [&](const PeerInfo& c) { return c.id == p; })) continue;
    EXPECT_GT(distance(target, key_hash(p)), distance(target, key_hash(closest.back().id)));
  }
}

TEST(KadRecordStore, BoundsCountAndValueSize) {
  // With this config two records fit, a three-byte value passes and a nine-byte value is refused.
  RecordStore store(RecordStoreConfig{2, 8, 1, 2});
  EXPECT_TRUE(store.put(Record{bytes("a"), bytes("1"), std::nullopt}));
  EXPECT_TRUE(store.put(Record{bytes("b"), bytes("2"), std::nullopt}));
  EXPECT_EQ(store.put(Record{bytes("c"), bytes("3"), std::nullopt}).error(), StoreError::MaxRecords);
  // Updates of held keys still pass when full.
  EXPECT_TRUE(store.put(Record{bytes("a"), bytes("new"), std::nullopt}));
  EXPECT_EQ(store.get(bytes("a"))->value, bytes("new"));
  EXPECT_EQ(store.put(Record{bytes("a"), bytes("123456789"), std::nullopt}).error(), StoreError::ValueTooLarge);
  // The refused put of "c" stored nothing.
  EXPECT_FALSE(store.get(bytes("c")));
}

TEST(KadAddressFilter, KeepsOnlyAddressesThisNodeCanDial) {
  const auto loop = std::optional(addr("/ip4/127.0.0.1/udp/9/quic-v1"));
  const auto remote = std::optional(addr("/ip4/192.0.2.7/udp/9/quic-v1"));
  struct Case {
    std::string address;
    std::optional<p2p::Multiaddr> via;
    bool dialable;
  };
  // From these cases, a loopback address is dialable only when reached over loopback or when no
  // reaching address is given; unspecified hosts, port 0, TCP, plain quic and DNS names are
  // refused.
  const std::vector<Case> cases = {
      {"/ip4/192.0.2.7/udp/4001/quic-v1", remote, true},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", remote, false},
      {"/ip6/::/udp/4001/quic-v1", remote, false},
      {"/ip4/192.0.2.7/udp/0/quic-v1", remote, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", remote, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", loop, true},
      {"/ip6/::1/udp/4001/quic-v1", remote, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", std::nullopt, true},
      {"/ip4/192.0.2.7/tcp/4001", remote, false},
      {"/ip4/192.0.2.7/udp/4001/quic", remote, false},
      {"/dns4/example.com/udp/4001/quic-v1", remote, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dialable_address(addr(c.address), c.via), c.dialable) << c.address;
}

// The lookup, run against peers that each hold a Kademlia table of the whole
// network, ends at the true closest peer.
TEST(KadClosestPeersIter, ConvergesOnTheClosestPeers) {
  std::vector<p2p::PeerId> all;
  for (int i = 0; i < 300; ++i) all.push_back(p2p::Keypair::generate_ed25519().peer_id());
  const KeyHash target = key_hash(bytes("target"));
  auto sorted_by = [](const KeyHash& t, std::vector<p2p::PeerId> v) {
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return distance(t, key_hash(a)) < distance(t, key_hash(b)); });
    return v;
  };
  auto info = [](const p2p::PeerId& p) { return PeerInfo{p, {}, ConnectionType::NotConnected}; };
  // all[0] is kept out of the truth below, so it stands for the node running the lookup; at most 3
  // peers are asked per round.
  ClosestPeersIter iter(target, all[0], 20, 3);
  iter.add_candidates({info(all[1]), info(all[2]), info(all[3])}, 0);
  std::size_t rounds = 0;
  // The round bound stops the test if the lookup never finishes.
  while (!iter.finished() && rounds < 1000) {
    std::vector<PeerInfo> asked;
    while (auto p = iter.next()) asked.push_back(*p);
    ASSERT_LE(asked.size(), 3u);
    ASSERT_FALSE(asked.empty());
    for (const auto& p : asked) {
      // Each peer answers from a full Kademlia table of its own.
      RoutingTable table(p.id, 20);
      // Every peer goes in with an empty address; full buckets refuse the excess, so replies are
      // what a bucketed table would give.
      for (const auto& other : all) table.add_address(other, p2p::Multiaddr(), false, Clock::now());
      std::vector<p2p::PeerId> reply;
      for (const auto& c : table.closest(target, 20)) reply.push_back(c.id);
      std::vector<PeerInfo> infos;
      for (const auto& r : reply) infos.push_back(info(r));
      // all[2] always fails, so it must be absent from the result and counted as the one failure.
      if (p.id == all[2]) iter.on_failure(p.id);
      else iter.on_success(p.id, infos);
    }
    ++rounds;
  }
  ASSERT_TRUE(iter.finished());
  auto truth = sorted_by(target, {all.begin() + 1, all.end()});
  // The truth leaves out the lookup's own node and the peer that never answered.
  std::erase(truth, all[2]);
  auto found = iter.closest_succeeded();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, truth[0]);
  EXPECT_EQ(iter.failures(), 1u);
}

}  // namespace
