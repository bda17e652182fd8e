// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "p2p/kad/kademlia.h"
#include "p2p/kad/limits.h"
#include "p2p/io/length_prefixed.h"
#include "node/record_republish.h"
#include "support/fake_network.h"
#include "support/bytes.h"

namespace {

using namespace p2p::kad;
using testsupport::FakeHost;
using testsupport::FakeNetwork;
using testsupport::run_until;

using testsupport::bytes;

std::string summary(const Message& m) {
  return fmt::format("{}:{}", to_string(m.type), m.record ? m.record->value.size() : 0);
}

const std::vector<std::uint8_t> kShardKey = bytes("/llama-cluster/c/shard/2");

const std::vector<std::uint8_t> kValue = bytes("v");
const std::string kEof = "eof", kNoEof = "no eof", kAnswered = "answered", kReset = "reset";

// Kept out of the coroutines below: GCC 12 cannot brace-initialise inside them.
const std::vector<std::uint8_t> kJunk = {0xff, 0xff, 0xff};
const std::vector<std::uint8_t> kHugePrefix = {0xff, 0xff, 0xff, 0x01};  // far beyond the message limit

struct FakeKadNode {
  FakeKadNode(FakeNetwork& net, asio::io_context& io, std::uint16_t port, KadConfig config = {})
      : host(net, io.get_executor(), port) {
    kad = Kademlia::create(host, config, [this](KadEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    });
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T, class Pred>
  bool has(Pred pred) {
    for (const auto& e : of<T>())
      if (pred(e)) return true;
    return false;
  }

  FakeHost host;
  std::shared_ptr<Kademlia> kad;
  std::mutex mutex;
  std::vector<KadEvent> events;
};

KadConfig fast_config() {
  KadConfig c;
  c.query_timeout = std::chrono::seconds(20);
  c.request_timeout = std::chrono::seconds(2);
  return c;
}

TEST(KadDht, AnotherNodesStoreOfOurKeyIsAcknowledgedAndOursStays) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode a(net, io, 9000, fast_config());
  FakeKadNode b(net, io, 9001, fast_config());
  b.kad->add_address(a.host.local_peer_id(), a.host.address());
  ASSERT_TRUE(a.kad->put_record(Record{kShardKey, bytes("a's announcement"), {}}));
  ASSERT_TRUE(b.kad->put_record(Record{kShardKey, bytes("b's claim"), {}}));
  ASSERT_TRUE(run_until(io, [&] { return !b.of<PutRecordFinished>().empty(); }));
  // a answered the store as stored, as libp2p peers expect...
  EXPECT_FALSE(b.of<PutRecordFinished>()[0].error);
  EXPECT_EQ(b.of<PutRecordFinished>()[0].stored_at, 1u);
  // ...and still holds and serves its own record.
  EXPECT_EQ(a.kad->local_record(kShardKey)->value, bytes("a's announcement"));
  FakeKadNode c(net, io, 9002, fast_config());
  c.kad->add_address(a.host.local_peer_id(), a.host.address());
  c.kad->get_record(kShardKey);
  ASSERT_TRUE(run_until(io, [&] { return !c.of<GetRecordFinished>().empty(); }));
  ASSERT_EQ(c.of<GetRecordFound>().size(), 1u);
  EXPECT_EQ(c.of<GetRecordFound>()[0].record.value, bytes("a's announcement"));
}

TEST(KadDht, RecordsPublishedOnceAreKeptAliveUntilTheDhtGoes) {
  asio::io_context io;
  FakeNetwork net;
  KadConfig config = fast_config();
  config.store.record_ttl = std::chrono::seconds(30);
  FakeKadNode node(net, io, 9000, config);
  std::vector<Record> records;
  records.push_back(Record{kShardKey, bytes("v"), {}});
  ASSERT_TRUE(node.kad->put_record(records[0]));
  corvane::keep_republished(io.get_executor(), node.kad, records, std::chrono::milliseconds(20));
  // Every round puts the record again: one store query each.
  ASSERT_TRUE(run_until(io, [&] { return node.of<PutRecordFinished>().size() >= 4; }));
  // Once the DHT part is gone, the next round ends the republishing, and
  // with it the last work of the context.
  node.kad.reset();
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped());
}

TEST(KadDht, RefusesAtOnceWhatCannotStart) {
  asio::io_context io;
  FakeNetwork net;
  KadConfig config = fast_config();
  config.store.max_value_bytes = 16;
  FakeKadNode node(net, io, 9000, config);
  auto boot = node.kad->bootstrap();
  ASSERT_FALSE(boot);
  EXPECT_EQ(fmt::format("{}", boot.error()), "no known peers");
  auto put = node.kad->put_record(Record{bytes("/llama-cluster/c/shard/0"), std::vector<std::uint8_t>(17, 'x'), {}});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), KadError::StoreValueTooLarge);
}

TEST(KadDht, PutWithoutPeersFailsLaterAndGetFindsTheLocalCopy) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode node(net, io, 9000, fast_config());
  const auto key = bytes("/llama-cluster/c/shard/0");
  auto put = node.kad->put_record(Record{key, bytes("v"), {}});
  ASSERT_TRUE(put);
  ASSERT_TRUE(run_until(io, [&] { return !node.of<PutRecordFinished>().empty(); }));
  EXPECT_EQ(node.of<PutRecordFinished>()[0].error, QueryError::QuorumFailed);
  const auto get = node.kad->get_record(key);
  ASSERT_TRUE(run_until(io, [&] { return !node.of<GetRecordFinished>().empty(); }));
  auto found = node.of<GetRecordFound>();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, get);
  EXPECT_FALSE(found[0].peer);
  EXPECT_EQ(found[0].record.value, bytes("v"));
  EXPECT_FALSE(node.of<GetRecordFinished>()[0].error);
}

// What identify does for the programs: every connected peer is reported as a
// Kademlia peer listening on the address the fake network knows it by.
struct IdentifyStandIn final : p2p::ConnectionObserver {
  explicit IdentifyStandIn(FakeKadNode& node) : kad(node.kad) { node.host.add_connection_observer(this); }
  void on_connection_established(const p2p::PeerId& peer, const p2p::Multiaddr& address, p2p::Direction) override {
    kad->on_peer_identified(peer, protocols, {address});
  }
  void on_connection_closed(const p2p::PeerId&, const p2p::Multiaddr&, std::size_t) override {}
  std::shared_ptr<Kademlia> kad;
  const std::vector<std::string> protocols{std::string(kProtocol)};
};

// A peer enters the routing table on an address it was dialed on or one it
// told through identify; the address it dialed us from may be a port it does
// not listen on, so a request alone does not add it.
TEST(KadDht, LearnsPeersFromDialsAndIdentifyNotFromTheirDialingAddress) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode a(net, io, 9000, fast_config());
  FakeKadNode b(net, io, 9001, fast_config());
  a.kad->add_address(b.host.local_peer_id(), b.host.address());
  ASSERT_TRUE(a.kad->bootstrap());
  ASSERT_TRUE(run_until(io, [&] { return !a.of<BootstrapFinished>().empty(); }));
  EXPECT_EQ(a.kad->routing_table_peers(), std::vector{b.host.local_peer_id()});
  EXPECT_TRUE(b.kad->routing_table_peers().empty());

  IdentifyStandIn identify(b);
  b.host.disconnect(a.host);
  ASSERT_TRUE(a.kad->bootstrap());
  ASSERT_TRUE(run_until(io, [&] { return a.of<BootstrapFinished>().size() == 2; }));
  EXPECT_EQ(b.kad->routing_table_peers(), std::vector{a.host.local_peer_id()});
}

// Twenty nodes that each know only the first: every node bootstraps, stores a
// record, and every other node finds each record.
TEST(KadDht, TwentyNodesFindEachOthersRecords) {
  asio::io_context io;
  FakeNetwork net;
  std::vector<std::unique_ptr<FakeKadNode>> nodes;
  std::vector<std::unique_ptr<IdentifyStandIn>> identify;
  // Every node's queries share one thread and all twenty run at once: on a
  // slow (busy or instrumented) machine a store waits its turn for seconds.
  // Nothing here is unreachable, so a long request time-out costs nothing.
  KadConfig config = fast_config();
  config.request_timeout = config.query_timeout;
  for (std::uint16_t i = 0; i < 20; ++i) {
    nodes.push_back(std::make_unique<FakeKadNode>(net, io, 9000 + i, config));
    identify.push_back(std::make_unique<IdentifyStandIn>(*nodes.back()));
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->kad->add_address(nodes[0]->host.local_peer_id(), nodes[0]->host.address()),
              InsertOutcome::Inserted);
    ASSERT_TRUE(nodes[i]->kad->bootstrap());
    ASSERT_TRUE(run_until(io, [&] { return !nodes[i]->of<BootstrapFinished>().empty(); }));
    EXPECT_FALSE(nodes[i]->of<BootstrapFinished>()[0].error);
  }
  EXPECT_GE(nodes[0]->kad->routing_table_peers().size(), 19u);

  auto key_of = [](std::size_t i) { return bytes(fmt::format("/llama-cluster/test/shard/{}", i)); };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_TRUE(nodes[i]->kad->put_record(Record{key_of(i), bytes(fmt::format("value {}", i)), {}}));
  }
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& n : nodes)
      if (n->of<PutRecordFinished>().empty()) return false;
    return true;
  }));
  for (auto& n : nodes) EXPECT_FALSE(n->of<PutRecordFinished>()[0].error);

  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (i != j) nodes[i]->kad->get_record(key_of(j));
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& n : nodes)
      if (n->of<GetRecordFinished>().size() < nodes.size() - 1) return false;
    return true;
  }, std::chrono::seconds(60)));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& f : nodes[i]->of<GetRecordFinished>()) EXPECT_FALSE(f.error) << "node " << i;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i == j) continue;
      EXPECT_TRUE(nodes[i]->has<GetRecordFound>([&](const GetRecordFound& f) {
        return f.record.key == key_of(j) && f.record.value == bytes(fmt::format("value {}", j));
      })) << i << " looking for " << j;
    }
  }
}

TEST(KadDht, UnreachablePeersFailTheLookupCleanly) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode a(net, io, 9000, fast_config());
  FakeKadNode b(net, io, 9001, fast_config());
  a.kad->add_address(b.host.local_peer_id(), b.host.address());
  b.host.set_offline(true);
  a.kad->get_record(bytes("missing"));
  ASSERT_TRUE(run_until(io, [&] { return !a.of<GetRecordFinished>().empty(); }));
  EXPECT_EQ(a.of<GetRecordFinished>()[0].error, QueryError::NotFound);
  // The peer could not be dialed, so it left the table.
  EXPECT_TRUE(a.kad->routing_table_peers().empty());
}

TEST(KadDht, RoutingTableTakesIdentifiedKadPeersWithDialableAddresses) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode a(net, io, 9000, fast_config());
  FakeHost other(net, io.get_executor(), 9001);
  // Not connected yet: identify reports of strangers are ignored.
  a.kad->on_peer_identified(other.local_peer_id(), {"/ipfs/kad/1.0.0"}, {other.address()});
  EXPECT_TRUE(a.kad->routing_table_peers().empty());
  other.connect(a.host);
  a.kad->on_peer_identified(other.local_peer_id(), {"/ipfs/id/1.0.0"}, {other.address()});
  EXPECT_TRUE(a.kad->routing_table_peers().empty());
  a.kad->on_peer_identified(other.local_peer_id(), {"/ipfs/id/1.0.0", "/ipfs/kad/1.0.0"},
                            {*p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/9001/quic-v1"), other.address()});
  ASSERT_EQ(a.kad->routing_table_peers().size(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return !a.of<RoutingUpdated>().empty(); }));
  const auto update = a.of<RoutingUpdated>()[0];
  EXPECT_TRUE(update.is_new_peer);
  EXPECT_EQ(update.addresses, std::vector<p2p::Multiaddr>{other.address()});
  EXPECT_NE(fmt::format("{}", KadEvent(update)).find("RoutingUpdated"), std::string::npos);
}

asio::awaitable<std::vector<std::string>> exercise_raw_streams(FakeHost& client, FakeHost& server) {
  std::vector<std::string> log;
  std::vector<p2p::Multiaddr> addresses;
  addresses.push_back(server.address());
  auto s = co_await client.new_stream(server.local_peer_id(), std::string(kProtocol), addresses);
  if (!s) co_return log;
  auto& stream = **s;
  const auto key = kShardKey;
  std::vector<Message> requests;
  requests.push_back(Message{MessageType::PutValue, key, Record{key, kValue, {}}, {}, {}});
  requests.push_back(Message{MessageType::GetValue, key, std::nullopt, {}, {}});
  requests.push_back(Message{MessageType::Ping, {}, std::nullopt, {}, {}});
  for (const auto& m : requests) {
    co_await p2p::write_length_prefixed(stream, encode_message(m));
    auto frame = co_await p2p::read_length_prefixed(stream, kMaxMessageBytes);
    if (!frame || !*frame) co_return log;
    auto reply = decode_message(**frame);
    log.push_back(summary(*reply));
  }
  co_await stream.close_write();
  auto end = co_await p2p::read_length_prefixed(stream, kMaxMessageBytes);
  log.push_back(end && !*end ? kEof : kNoEof);

  auto bad = co_await client.new_stream(server.local_peer_id(), std::string(kProtocol), {});
  co_await p2p::write_length_prefixed(**bad, kJunk);
  auto after = co_await p2p::read_length_prefixed(**bad, kMaxMessageBytes);
  log.push_back(after ? kAnswered : kReset);

  auto big = co_await client.new_stream(server.local_peer_id(), std::string(kProtocol), {});
  co_await (**big).write_some(kHugePrefix);
  auto after_big = co_await p2p::read_length_prefixed(**big, kMaxMessageBytes);
  log.push_back(after_big ? kAnswered : kReset);
  co_return log;
}

// Raw streams: several requests on one stream are answered in order; a
// malformed message resets only that stream.
TEST(KadDht, ServesSeveralRequestsPerStreamAndSurvivesGarbage) {
  asio::io_context io;
  FakeNetwork net;
  FakeKadNode server(net, io, 9000, fast_config());
  FakeHost client(net, io.get_executor(), 9001);
  auto fut = asio::co_spawn(io, exercise_raw_streams(client, server.host), asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"PUT_VALUE:1", "GET_VALUE:1", "PING:0", "eof", "reset", "reset"}));
  EXPECT_EQ(server.kad->local_record(bytes("/llama-cluster/c/shard/2"))->value, bytes("v"));
}

}  // namespace
