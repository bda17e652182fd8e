// Our Kademlia and circuit relay against js-libp2p peers (tests/interop/
// kad_peer.mjs): js peers join the DHT through our node, store and find
// records through it, send it raw requests, exchange records with our own
// queries, and reach each other through our relay.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dht_keys.h"
#include "js_kad.h"
#include "our_node.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using interop::contains;
using interop::OurNode;
using interop::reply;
using interop::start_kad_peer;
using nlohmann::json;
using testsupport::JsPeer;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kHexKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

bool has_peer(const std::vector<p2p::PeerId>& peers, const std::string& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const p2p::PeerId& p) { return p.to_string() == id; });
}

// Dials `addr` from `js` and waits until the js DHT took that peer into its
// routing table.
asio::awaitable<bool> join(JsPeer& js, const std::string& addr, const std::string& peer_id) {
  const json dial = {{"cmd", "dial"}, {"addr", addr}};
  auto dialed = co_await reply(js, dial);
  if (!dialed || (*dialed)["peer_id"] != peer_id) co_return false;
  auto added = co_await js.next([&](const json& j) { return j["event"] == "routing_add" && j["peer_id"] == peer_id; },
                               std::chrono::seconds(90));
  co_return added.has_value();
}

std::string without_peer_id(const std::string& addr) { return addr.substr(0, addr.find("/p2p/")); }

// The peer ids among a raw response's closer peers.
std::vector<std::string> closer_ids(const json& response) {
  std::vector<std::string> ids;
  for (const auto& p : response["closer"]) ids.push_back(p["peer_id"].get<std::string>());
  return ids;
}

#define SKIP_WITHOUT_JS_PEER() \
  if (!JsPeer::available()) GTEST_SKIP() << "tests/interop/node_modules is absent (run npm ci there)"

TEST(KadInterop, JsPeersJoinThroughOurNodeAndFindEachOthersRecords) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto ex) -> asio::awaitable<void> {
        OurNode ours(ex);
        const auto addr = ours.listen();
        CO_ASSERT(addr);
        auto a = co_await start_kad_peer();
        auto b = co_await start_kad_peer();
        CO_ASSERT(a && b);
        const bool a_joined = co_await join(*a, *addr, ours.peer_id());
        const bool b_joined = co_await join(*b, *addr, ours.peer_id());
        CO_ASSERT(a_joined && b_joined);

        // Our routing table takes both, with the addresses identify gave.
        const bool both = co_await ours.wait_routing(
            [&](const auto& peers) { return has_peer(peers, a->peer_id) && has_peer(peers, b->peer_id); });
        EXPECT_TRUE(both);
        // Seen from outside: each one's FIND_NODE lists the other, at its
        // listen address only (it dials from other ports).
        const std::pair<JsPeer*, JsPeer*> askers[] = {{a.get(), b.get()}, {b.get(), a.get()}};
        for (auto [asker, other] : askers) {
          const json find = {{"cmd", "request"}, {"addr", *addr}, {"type", "FIND_NODE"}, {"key", "peer:" + other->peer_id}};
          auto found = co_await reply(*asker, find);
          CO_ASSERT(found);
          EXPECT_TRUE(contains(closer_ids(*found), other->peer_id)) << found->dump();
          for (const auto& p : (*found)["closer"]) {
            if (p["peer_id"] == other->peer_id) {
              EXPECT_EQ(p["addrs"], json::array({without_peer_id(other->addrs.front())})) << p.dump();
            }
          }
        }

        // A shard announcement put by one js peer is found by the other, with
        // our node among those that returned it.
        const auto shard = corvane::shard_key("interop", 3);
        const json put_shard = {{"cmd", "put"}, {"key", shard}, {"value", "announcement"}};
        auto put = co_await reply(*a, put_shard);
        CO_ASSERT(put);
        EXPECT_TRUE(contains((*put)["stored_at"], ours.peer_id())) << put->dump();
        const json get_shard = {{"cmd", "get"}, {"key", shard}};
        auto got = co_await reply(*b, get_shard);
        CO_ASSERT(got);
        EXPECT_EQ((*got)["value"], "announcement");
        EXPECT_TRUE(contains((*got)["from"], ours.peer_id())) << got->dump();

        // js refuses keys without a "/namespace/" part, so an info-hash record
        // stored through its DHT lands with us and is read back with a plain
        // GET_VALUE.
        const json put_hex = {{"cmd", "put"}, {"key", kHexKey}, {"value", "file"}};
        put = co_await reply(*a, put_hex);
        CO_ASSERT(put);
        EXPECT_TRUE(contains((*put)["stored_at"], ours.peer_id())) << put->dump();
        const json get_hex = {{"cmd", "request"}, {"addr", *addr}, {"type", "GET_VALUE"}, {"key", kHexKey}};
        got = co_await reply(*b, get_hex);
        CO_ASSERT(got);
        EXPECT_EQ((*got)["record"], json({{"key", kHexKey}, {"value", "file"}})) << got->dump();

        // Their routing tables hold our node.
        const json routing = {{"cmd", "routing_table"}};
        JsPeer* const both_js[] = {a.get(), b.get()};
        for (auto* js : both_js) {
          auto table = co_await reply(*js, routing);
          CO_ASSERT(table);
          EXPECT_TRUE(contains((*table)["peers"], ours.peer_id())) << table->dump();
        }
      },
      std::chrono::seconds(240));
}

// Our node and two js peers that joined through it.
struct Trio {
  static asio::awaitable<std::unique_ptr<Trio>> start(asio::any_io_executor ex) {
    auto t = std::make_unique<Trio>(ex);
    auto addr = t->ours.listen();
    if (!addr) co_return nullptr;
    t->addr = *addr;
    t->a = co_await start_kad_peer();
    t->b = co_await start_kad_peer();
    if (!t->a || !t->b) co_return nullptr;
    const bool a_joined = co_await join(*t->a, t->addr, t->ours.peer_id());
    const bool b_joined = co_await join(*t->b, t->addr, t->ours.peer_id());
    if (!a_joined || !b_joined) co_return nullptr;
    const auto a_id = t->a->peer_id, b_id = t->b->peer_id;
    const bool both = co_await t->ours.wait_routing(
        [&](const auto& peers) { return has_peer(peers, a_id) && has_peer(peers, b_id); });
    if (!both) co_return nullptr;
    co_return t;
  }
  explicit Trio(asio::any_io_executor ex) : ours(ex) {}

  OurNode ours;
  std::string addr;
  std::shared_ptr<JsPeer> a, b;
};

TEST(KadInterop, OurNodeAnswersRawJsRequests) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto ex) -> asio::awaitable<void> {
        auto t = co_await Trio::start(ex);
        CO_ASSERT(t);
        const std::string keys[] = {corvane::shard_key("interop", 0), corvane::shard_key("other cluster", 4294967295u),
                                    kHexKey};
        for (const auto& key : keys) {
          SCOPED_TRACE(key);
          const std::string value = "value of " + key;
          // PUT_VALUE is answered by echoing the request, and the record is
          // stored as sent.
          const json put = {{"cmd", "request"}, {"addr", t->addr}, {"type", "PUT_VALUE"}, {"key", key}, {"value", value}};
          auto echoed = co_await reply(*t->a, put);
          CO_ASSERT(echoed);
          EXPECT_EQ((*echoed)["type"], "PUT_VALUE");
          EXPECT_EQ((*echoed)["key"], key);
          EXPECT_EQ((*echoed)["record"], json({{"key", key}, {"value", value}}));
          auto stored = t->ours.kad->local_record(std::vector<std::uint8_t>(key.begin(), key.end()));
          CO_ASSERT(stored);
          EXPECT_EQ(std::string(stored->value.begin(), stored->value.end()), value);

          // GET_VALUE returns it to another peer, with closer peers that
          // leave out the asker.
          const json get = {{"cmd", "request"}, {"addr", t->addr}, {"type", "GET_VALUE"}, {"key", key}};
          auto got = co_await reply(*t->b, get);
          CO_ASSERT(got);
          EXPECT_EQ((*got)["type"], "GET_VALUE");
          EXPECT_EQ((*got)["record"], json({{"key", key}, {"value", value}}));
          EXPECT_TRUE(contains(closer_ids(*got), t->a->peer_id)) << got->dump();
          EXPECT_FALSE(contains(closer_ids(*got), t->b->peer_id)) << got->dump();
        }

        // A key nobody stored: no record, only closer peers.
        const json missing = {{"cmd", "request"}, {"addr", t->addr}, {"type", "GET_VALUE"}, {"key", "/llama-cluster/interop/shard/99"}};
        auto none = co_await reply(*t->b, missing);
        CO_ASSERT(none);
        EXPECT_TRUE((*none)["record"].is_null()) << none->dump();
        EXPECT_TRUE(contains(closer_ids(*none), t->a->peer_id)) << none->dump();

        // The js DHT's own lookup for b, through us, ends at b (js follows
        // only peers closer to the key than the one that named them).
        const json closest = {{"cmd", "closest"}, {"key", "peer:" + t->b->peer_id}};
        auto peers = co_await reply(*t->a, closest);
        CO_ASSERT(peers);
        EXPECT_TRUE(contains((*peers)["peers"], t->b->peer_id)) << peers->dump();
        EXPECT_TRUE(contains((*peers)["peers"], t->ours.peer_id())) << peers->dump();
      },
      std::chrono::seconds(240));
}

TEST(KadInterop, RecordsFlowBetweenOurQueriesAndJsPeers) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto ex) -> asio::awaitable<void> {
        auto t = co_await Trio::start(ex);
        CO_ASSERT(t);
        using namespace p2p::kad;

        // Our put reaches the js peers, whose DHT then finds the record.
        const auto ours_key = corvane::shard_key("interop", 1);
        Record record{std::vector<std::uint8_t>(ours_key.begin(), ours_key.end()), bytes("from us"), std::nullopt};
        auto put = t->ours.kad->put_record(record);
        CO_ASSERT(put);
        const QueryId put_id = *put;
        auto put_done = co_await t->ours.template wait_for<PutRecordFinished>([&](const auto& e) { return e.id == put_id; });
        CO_ASSERT(put_done);
        EXPECT_FALSE(put_done->error) << to_string(*put_done->error);
        EXPECT_GE(put_done->stored_at, 2u);
        const json get = {{"cmd", "get"}, {"key", ours_key}};
        auto got = co_await reply(*t->b, get);
        CO_ASSERT(got);
        EXPECT_EQ((*got)["value"], "from us");

        // A record only js peer b holds is found by our lookup, at b.
        const auto js_key = corvane::shard_key("interop", 2);
        const json put_b = {{"cmd", "request"}, {"addr", t->b->addrs.front()}, {"type", "PUT_VALUE"}, {"key", js_key}, {"value", "from b"}};
        auto echoed = co_await reply(*t->a, put_b);
        CO_ASSERT(echoed);
        const QueryId get_id = t->ours.kad->get_record(std::vector<std::uint8_t>(js_key.begin(), js_key.end()));
        auto found = co_await t->ours.template wait_for<GetRecordFound>([&](const auto& e) { return e.id == get_id; });
        CO_ASSERT(found);
        EXPECT_EQ(found->record.value, bytes("from b"));
        CO_ASSERT(found->peer);
        EXPECT_EQ(found->peer->to_string(), t->b->peer_id);
        auto get_done = co_await t->ours.template wait_for<GetRecordFinished>([&](const auto& e) { return e.id == get_id; });
        CO_ASSERT(get_done);
        EXPECT_FALSE(get_done->error);

        // A key no one holds ends the lookup with NotFound.
        const auto nowhere = corvane::shard_key("interop", 3);
        const QueryId miss_id = t->ours.kad->get_record(std::vector<std::uint8_t>(nowhere.begin(), nowhere.end()));
        auto missed = co_await t->ours.template wait_for<GetRecordFinished>([&](const auto& e) { return e.id == miss_id; });
        CO_ASSERT(missed);
        EXPECT_EQ(missed->error, QueryError::NotFound);
      },
      std::chrono::seconds(240));
}

// A js peer reserves a slot on our relay; another reaches it through the
// relay and pings it over the relayed connection.
TEST(RelayInterop, JsPeerReachesAnotherThroughOurRelay) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto ex) -> asio::awaitable<void> {
        using namespace p2p::relay;
        OurNode ours(ex);
        const auto addr = ours.listen();
        CO_ASSERT(addr);
        std::vector<std::string> args = {"--listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--listen", *addr + "/p2p-circuit"};
        auto a = co_await start_kad_peer(std::move(args));
        CO_ASSERT(a);
        const json circuit = {{"cmd", "circuit_addrs"}};
        auto reserved = co_await reply(*a, circuit);
        CO_ASSERT(reserved);
        const std::string via = *addr + "/p2p-circuit/p2p/" + a->peer_id;
        EXPECT_TRUE(contains((*reserved)["addrs"], via)) << reserved->dump();
        const auto a_id = a->peer_id;
        auto accepted = co_await ours.template wait_for<ReservationAccepted>(
            [&](const auto& e) { return e.peer.to_string() == a_id; });
        EXPECT_TRUE(accepted);

        auto b = co_await start_kad_peer();
        CO_ASSERT(b);
        const json ping = {{"cmd", "ping"}, {"addr", via}};
        auto pong = co_await reply(*b, ping);
        if (!pong) ADD_FAILURE() << "relay events:\n" << ours.relay_log();
        CO_ASSERT(pong);
        EXPECT_EQ((*pong)["limited"], true) << pong->dump();
        const auto b_id = b->peer_id;
        auto bridged = co_await ours.template wait_for<CircuitAccepted>(
            [&](const auto& e) { return e.src.to_string() == b_id && e.dst.to_string() == a_id; });
        EXPECT_TRUE(bridged);
      },
      std::chrono::seconds(240));
}

}  // namespace
