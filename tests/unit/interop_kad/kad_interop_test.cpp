// Our Kademlia in the test process against js-libp2p peers (tests/interop/
// kad_peer.mjs): it answers their raw requests, and records flow both ways
// between its own queries and the js DHT.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/dht_keys.h"
#include "js_kad.h"
#include "our_node.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"
#include "support/bytes.h"

namespace {

using interop::closer_ids;
using interop::contains;
using interop::kHexKey;
using interop::OurNode;
using interop::reply;
using interop::start_joined_pair;
using nlohmann::json;
using testsupport::JsPeer;

using testsupport::bytes;

bool has_peer(const std::vector<p2p::PeerId>& peers, const std::string& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const p2p::PeerId& p) { return p.to_string() == id; });
}

// Our node and two js peers that joined through it.
struct Trio {
  static asio::awaitable<std::unique_ptr<Trio>> start(asio::any_io_executor ex) {
    auto t = std::make_unique<Trio>(ex);
    auto addr = t->ours.listen();
    if (!addr) co_return nullptr;
    t->addr = *addr;
    auto pair = co_await start_joined_pair(t->addr, t->ours.peer_id());
    if (!pair) co_return nullptr;
    t->a = std::move(pair->a);
    t->b = std::move(pair->b);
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
          auto stored = t->ours.kad().local_record(std::vector<std::uint8_t>(key.begin(), key.end()));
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
        auto put = t->ours.kad().put_record(record);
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
        const QueryId get_id = t->ours.kad().get_record(std::vector<std::uint8_t>(js_key.begin(), js_key.end()));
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
        const QueryId miss_id = t->ours.kad().get_record(std::vector<std::uint8_t>(nowhere.begin(), nowhere.end()));
        auto missed = co_await t->ours.template wait_for<GetRecordFinished>([&](const auto& e) { return e.id == miss_id; });
        CO_ASSERT(missed);
        EXPECT_EQ(missed->error, QueryError::NotFound);
      },
      std::chrono::seconds(240));
}

}  // namespace
