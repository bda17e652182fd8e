// Our QUIC endpoint against the js-libp2p peer of tests/interop: handshakes in
// both directions, ping over multistream-select, refused peer ids.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gnutls/crypto.h>

#include <fmt/format.h>

#include "p2p/multistream/multistream.h"
#include "p2p/quic/address.h"
#include "p2p/quic/transport.h"
#include "p2p/io/stream_io.h"
#include "support/co_assert.h"
#include "support/js_peer.h"
#include "support/reordering_relay.h"
#include "support/run_until_done.h"

namespace {

using testsupport::JsPeer;

// Our echo server and the dialing test both use this one protocol id, so the two ends negotiate
// the same string.
const std::string kPing = "/ipfs/ping/1.0.0";

// Answers pings on every stream of `conn` that negotiates the ping protocol;
// anything else (the js peer's identify streams) gets "na".
asio::awaitable<void> serve_ping_stream(std::shared_ptr<p2p::Stream> s) {
  const std::string supported[] = {kPing};
  // Only kPing is offered; when negotiation yields nothing, the handler ends without reading or
  // writing anything more on the stream.
  auto proto = co_await p2p::multistream::accept_protocol(*s, supported);
  if (!proto) co_return;
  // Pings are fixed 32-byte payloads. Each full read is written back unchanged, and a short read
  // (the peer closed or reset) or a failed write ends the loop.
  std::array<std::uint8_t, 32> buf{};
  for (;;) {
    if (!co_await p2p::read_exact(*s, buf)) break;
    if (!co_await p2p::write_all(*s, buf)) break;
  }
  // Closing only our write side after the loop tells the peer that no more pongs will follow.
  co_await s->close_write();
}

// Each accepted stream runs on its own detached coroutine, so a long-lived ping stream does not
// hold up the next accept. An empty accept_stream result (the connection is gone) ends the loop.
asio::awaitable<void> serve_ping(std::shared_ptr<p2p::Connection> conn) {
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_ping_stream(std::move(*s)), asio::detached);
  }
}

// Our endpoint listening on loopback, and a js peer started beside it.
struct Ends {
  // Our endpoint listens first so that `addr` exists before the js peer starts. Any failure
  // records a test failure and returns nullptr, which the callers' CO_ASSERT stops on.
  static asio::awaitable<std::unique_ptr<Ends>> start(asio::any_io_executor ex) {
    auto e = std::make_unique<Ends>(ex);
    // Port 0 lets the system pick a free port, and the first listen address returned becomes ours.
    auto addrs = e->t->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    if (!addrs || addrs->empty()) {
      ADD_FAILURE() << "our endpoint does not listen";
      co_return nullptr;
    }
    e->addr = addrs->front();
    e->js = co_await JsPeer::start();
    if (!e->js) {
      ADD_FAILURE() << "the js peer did not start";
      co_return nullptr;
    }
    auto js_addr = p2p::Multiaddr::parse(e->js->addrs.front());
    if (!js_addr) {
      ADD_FAILURE() << "the js peer's address does not parse: " << e->js->addrs.front();
      co_return nullptr;
    }
    e->js_addr = std::move(*js_addr);
    co_return e;
  }

  // `t` is built from `key`, so `key` must be declared and initialized before `t`.
  explicit Ends(asio::any_io_executor ex)
      : key(p2p::Keypair::generate_ed25519()), t(p2p::make_quic_transport(ex, key)) {}
  ~Ends() { t->close(); }

  p2p::Keypair key;
  std::unique_ptr<p2p::QuicTransport> t;
  p2p::Multiaddr addr;  // ours
  std::shared_ptr<JsPeer> js;
  p2p::Multiaddr js_addr;  // the js peer's, with its peer id
};

TEST(QuicInterop, JsPeerDialsUsAndPings) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](auto ex) -> asio::awaitable<void> {
    auto e = co_await Ends::start(ex);
    CO_ASSERT(e);

    // The js peer dials our address with our peer id appended, so its handshake checks that it
    // reached us.
    const auto full = e->addr.with_peer_id(e->key.peer_id()).to_string();
    e->js->send({{"cmd", "dial"}, {"addr", full}});
    // The test accepts on our side before it waits for js's "dialed" event. It spawns the ping
    // server first, so that streams js opens right after connecting are answered.
    auto conn = co_await e->t->accept();
    CO_ASSERT(conn);
    EXPECT_EQ((*conn)->remote_peer().to_string(), e->js->peer_id);
    EXPECT_EQ((*conn)->direction(), p2p::Direction::Inbound);
    asio::co_spawn(ex, serve_ping(*conn), asio::detached);
    auto dialed = co_await e->js->next([](const auto& j) { return j["event"] == "dialed" || j["event"] == "error"; });
    CO_ASSERT(dialed);
    EXPECT_EQ((*dialed)["event"], "dialed") << dialed->dump();
    EXPECT_EQ((*dialed)["peer_id"], e->key.peer_id().to_string());

    e->js->send({{"cmd", "ping"}, {"addr", full}});
    auto pong = co_await e->js->next([](const auto& j) { return j["event"] == "ping" || j["event"] == "error"; });
    CO_ASSERT(pong);
    EXPECT_EQ((*pong)["event"], "ping") << pong->dump();
  });
}

TEST(QuicInterop, WeDialJsPeerAndPing) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](auto ex) -> asio::awaitable<void> {
    auto e = co_await Ends::start(ex);
    CO_ASSERT(e);

    // With std::nullopt no particular peer id is demanded here; the checks below compare the
    // remote peer with the js peer's id.
    auto conn = co_await e->t->dial(e->js_addr, std::nullopt);
    CO_ASSERT(conn);
    EXPECT_EQ((*conn)->remote_peer().to_string(), e->js->peer_id);
    EXPECT_EQ((*conn)->direction(), p2p::Direction::Outbound);
    asio::co_spawn(ex, serve_ping(*conn), asio::detached);  // answers "na" to its identify

    auto s = co_await (*conn)->open_stream();
    CO_ASSERT(s);
    const std::string wanted[] = {kPing};
    auto proto = co_await p2p::multistream::select_protocol(**s, wanted);
    CO_ASSERT(proto);
    EXPECT_EQ(*proto, kPing);
    for (int round = 0; round < 3; ++round) {
      std::array<std::uint8_t, 32> ping{}, pong{};
      // Each round sends a fresh random payload, so a stale or zero buffer coming back would not
      // equal `ping`.
      gnutls_rnd(GNUTLS_RND_NONCE, ping.data(), ping.size());
      CO_ASSERT(co_await p2p::write_all(**s, ping));
      CO_ASSERT(co_await p2p::read_exact(**s, pong));
      EXPECT_EQ(ping, pong);
    }
    // The js peer's own report of the connection must agree that it was inbound from our peer id.
    auto seen = co_await e->js->next([&](const auto& j) { return j["event"] == "connection"; });
    CO_ASSERT(seen);
    EXPECT_EQ((*seen)["peer_id"], e->key.peer_id().to_string());
    EXPECT_EQ((*seen)["direction"], "inbound");
  });
}

TEST(QuicInterop, DialExpectingAnotherPeerIdIsRefused) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](auto ex) -> asio::awaitable<void> {
    auto e = co_await Ends::start(ex);
    CO_ASSERT(e);
    const auto stranger = p2p::Keypair::generate_ed25519().peer_id();
    // The js address is stripped of its peer id and a freshly generated one is demanded instead,
    // so the handshake's identity cannot match. The error text must name the mismatch.
    auto conn = co_await e->t->dial(e->js_addr.without_peer_id(), stranger);
    CO_ASSERT(!conn);
    EXPECT_NE(conn.error().message.find("peer id mismatch"), std::string::npos) << conn.error().message;

    // And the js peer refuses us when it expects someone else.
    e->js->send({{"cmd", "dial"}, {"addr", e->addr.with_peer_id(stranger).to_string()}});
    // The js side must answer with "error", not "dialed", because our endpoint presents a peer id
    // other than the one it was given.
    auto r = co_await e->js->next([](const auto& j) { return j["event"] == "dialed" || j["event"] == "error"; });
    CO_ASSERT(r);
    EXPECT_EQ((*r)["event"], "error") << r->dump();
  });
}

// The js client's ClientHello spans two datagrams; delivered second first,
// ngtcp2 asks for address validation. We answer with a Retry and the client
// starts again from it, instead of seeing its first handshake refused.
TEST(QuicInterop, JsFirstFlightOutOfOrderStillConnects) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](auto ex) -> asio::awaitable<void> {
    auto e = co_await Ends::start(ex);
    CO_ASSERT(e);
    // The relay forwards to our endpoint's UDP port from a port of its own, and the js peer dials
    // that port with our peer id.
    testsupport::ReorderingRelay relay(p2p::quic_endpoint(e->addr)->port(), true);
    const auto via = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", relay.port(), e->key.peer_id().to_string());
    e->js->send({{"cmd", "dial"}, {"addr", via}});
    auto conn = co_await e->t->accept();
    CO_ASSERT(conn);
    EXPECT_EQ((*conn)->remote_peer().to_string(), e->js->peer_id);
    auto dialed = co_await e->js->next([](const auto& j) { return j["event"] == "dialed" || j["event"] == "error"; });
    CO_ASSERT(dialed);
    EXPECT_EQ((*dialed)["event"], "dialed") << dialed->dump();
    // Both checks must hold: the relay actually swapped the datagrams, and our endpoint answered
    // with a Retry. Otherwise the connection above could have succeeded without exercising that
    // path.
    EXPECT_TRUE(relay.swapped());
    EXPECT_TRUE(relay.server_sent_retry()) << "the first flight was not out of order";
  });
}

}  // namespace
