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
  auto added = co_await js.next([&](const json& j) { return j["event"] == "routing_add" && j["peer_id"] == peer_id; });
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
        // listen address.
        const std::pair<JsPeer*, JsPeer*> askers[] = {{a.get(), b.get()}, {b.get(), a.get()}};
        for (auto [asker, other] : askers) {
          const json find = {{"cmd", "request"}, {"addr", *addr}, {"type", "FIND_NODE"}, {"key", other->peer_id}};
          auto found = co_await reply(*asker, find);
          CO_ASSERT(found);
          EXPECT_TRUE(contains(closer_ids(*found), other->peer_id)) << found->dump();
          for (const auto& p : (*found)["closer"]) {
            if (p["peer_id"] == other->peer_id) {
              EXPECT_TRUE(contains(p["addrs"], without_peer_id(other->addrs.front()))) << p.dump() << " " << other->addrs.front();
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

}  // namespace
