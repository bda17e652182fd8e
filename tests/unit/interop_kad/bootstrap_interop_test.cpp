// The bootstrap node program against js-libp2p peers (tests/interop/
// kad_peer.mjs): js peers join the DHT through it, store and find records
// through it, and reach each other through its circuit relay.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "discovery/dht_keys.h"
#include "js_kad.h"
#include "support/co_assert.h"
#include "support/child_program.h"
#include "support/run_until_done.h"

namespace {

using interop::closer_ids;
using interop::contains;
using interop::start_joined_pair;
using interop::kHexKey;
using interop::reply;
using interop::start_kad_peer;
using interop::without_peer_id;
using nlohmann::json;
using testsupport::JsPeer;
using testsupport::ChildProgram;

// The `server` program on an ephemeral loopback port.
struct BootstrapNode {
  static asio::awaitable<std::unique_ptr<BootstrapNode>> start() {
    std::vector<std::string> args = {"--listen-addr", "127.0.0.1", "--port", "0"};
    auto node = std::make_unique<BootstrapNode>();
    node->process = std::make_unique<ChildProgram>(CORVANE_SERVER_EXE, std::move(args));
    const std::string id_prefix = "Local peer id: ";
    const std::string listen_prefix = "[SERVER] Listening on ";
    auto id = co_await node->process->next_line_starting(id_prefix);
    auto listening = co_await node->process->next_line_starting(listen_prefix);
    if (!id || !listening) {
      ADD_FAILURE() << "the bootstrap node did not start:\n" << node->process->stdout_text()
                    << node->process->stderr_text();
      co_return nullptr;
    }
    node->peer_id = id->substr(id_prefix.size());
    node->addr = listening->substr(listen_prefix.size()) + "/p2p/" + node->peer_id;
    co_return node;
  }

  // Asks the node, from `asker`, for the peers closest to `target`, again
  // after each routing-table change it reports, until it names `target`.
  // The last answer; nullopt when none names it.
  asio::awaitable<std::optional<json>> wait_listed(JsPeer& asker, const JsPeer& target) {
    const json find = {{"cmd", "request"}, {"addr", addr}, {"type", "FIND_NODE"}, {"key", "peer:" + target.peer_id}};
    const std::string updated = "[BOOTSTRAP] DHT routing table updated";
    for (;;) {
      auto found = co_await reply(asker, find);
      if (!found || contains(closer_ids(*found), target.peer_id)) co_return found;
      auto more = co_await process->next_line_equal(updated);
      if (!more) {
        ADD_FAILURE() << target.peer_id << " never entered the bootstrap node's routing table: " << found->dump();
        co_return std::nullopt;
      }
    }
  }

  std::unique_ptr<ChildProgram> process;
  std::string peer_id;
  std::string addr;  // with /p2p/<peer id>
};

TEST(BootstrapInterop, JsPeersJoinThroughTheBootstrapNodeAndFindEachOthersRecords) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto) -> asio::awaitable<void> {
        auto boot = co_await BootstrapNode::start();
        CO_ASSERT(boot);
        auto pair = co_await start_joined_pair(boot->addr, boot->peer_id);
        CO_ASSERT(pair);
        auto a = std::move(pair->a);
        auto b = std::move(pair->b);

        // The node's routing table holds both, each at its listen address
        // only (js dials from other ports): each one's FIND_NODE names the
        // other.
        const std::pair<JsPeer*, JsPeer*> askers[] = {{a.get(), b.get()}, {b.get(), a.get()}};
        for (auto [asker, other] : askers) {
          auto found = co_await boot->wait_listed(*asker, *other);
          CO_ASSERT(found);
          for (const auto& p : (*found)["closer"]) {
            if (p["peer_id"] == other->peer_id) {
              EXPECT_EQ(p["addrs"], json::array({without_peer_id(other->addrs.front())})) << p.dump();
            }
          }
        }
        // js bootstraps through it: b's own lookup of a, starting from the
        // node, reaches a.
        const json lookup = {{"cmd", "closest"}, {"key", "peer:" + a->peer_id}};
        auto closest = co_await reply(*b, lookup);
        CO_ASSERT(closest);
        EXPECT_TRUE(contains((*closest)["peers"], a->peer_id)) << closest->dump();

        // A shard announcement put by one js peer is found by the other, with
        // the node among those that returned it.
        const auto shard = corvane::shard_key("interop", 3);
        const json put_shard = {{"cmd", "put"}, {"key", shard}, {"value", "announcement"}};
        auto put = co_await reply(*a, put_shard);
        CO_ASSERT(put);
        EXPECT_TRUE(contains((*put)["stored_at"], boot->peer_id)) << put->dump();
        const json get_shard = {{"cmd", "get"}, {"key", shard}};
        auto got = co_await reply(*b, get_shard);
        CO_ASSERT(got);
        EXPECT_EQ((*got)["value"], "announcement");
        EXPECT_TRUE(contains((*got)["from"], boot->peer_id)) << got->dump();

        // js refuses keys without a "/namespace/" part, so an info-hash record
        // stored through its DHT lands with the node and is read back with a
        // plain GET_VALUE.
        const json put_hex = {{"cmd", "put"}, {"key", kHexKey}, {"value", "file"}};
        put = co_await reply(*a, put_hex);
        CO_ASSERT(put);
        EXPECT_TRUE(contains((*put)["stored_at"], boot->peer_id)) << put->dump();
        const json get_hex = {{"cmd", "request"}, {"addr", boot->addr}, {"type", "GET_VALUE"}, {"key", kHexKey}};
        got = co_await reply(*b, get_hex);
        CO_ASSERT(got);
        EXPECT_EQ((*got)["record"], json({{"key", kHexKey}, {"value", "file"}})) << got->dump();

        // Their routing tables hold the node.
        const json routing = {{"cmd", "routing_table"}};
        JsPeer* const both_js[] = {a.get(), b.get()};
        for (auto* js : both_js) {
          auto table = co_await reply(*js, routing);
          CO_ASSERT(table);
          EXPECT_TRUE(contains((*table)["peers"], boot->peer_id)) << table->dump();
        }
      },
      std::chrono::seconds(240));
}

// A js peer reserves a slot on the node's relay; another reaches it through
// the relay and pings it over the relayed connection.
TEST(BootstrapInterop, JsPeerReachesAnotherThroughTheRelay) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done(
      [](auto) -> asio::awaitable<void> {
        auto boot = co_await BootstrapNode::start();
        CO_ASSERT(boot);
        std::vector<std::string> args = {"--listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--listen",
                                         boot->addr + "/p2p-circuit"};
        auto a = co_await start_kad_peer(std::move(args));
        CO_ASSERT(a);
        const json circuit = {{"cmd", "circuit_addrs"}};
        auto reserved = co_await reply(*a, circuit);
        CO_ASSERT(reserved);
        const std::string via = boot->addr + "/p2p-circuit/p2p/" + a->peer_id;
        EXPECT_TRUE(contains((*reserved)["addrs"], via)) << reserved->dump();

        auto b = co_await start_kad_peer();
        CO_ASSERT(b);
        const json ping = {{"cmd", "ping"}, {"addr", via}};
        auto pong = co_await reply(*b, ping);
        if (!pong) ADD_FAILURE() << "bootstrap node output:\n" << boot->process->stdout_text();
        CO_ASSERT(pong);
        EXPECT_EQ((*pong)["limited"], true) << pong->dump();
      },
      std::chrono::seconds(240));
}

}  // namespace
