#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <numeric>

#include "p2p/quic/quic_connection.h"
#include "p2p/io/stream_io.h"
#include "quic_test_support.h"
#include "support/run_async.h"

namespace {

using namespace std::chrono_literals;
using p2p::Connection;
using p2p::IoErrorKind;
using quictest::make_node;
using quictest::pattern;
using quictest::within;
using testsupport::run_async;


// Coroutine lambdas handed to co_spawn lose their captures once spawned in
// this Asio version, so every spawned coroutine here is a function whose
// state lives in its parameters.

asio::awaitable<void> echo_stream(std::shared_ptr<p2p::Stream> st) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await st->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await p2p::write_all(*st, {buf.data(), *n})) co_return;
  }
  co_await st->close_write();
}

asio::awaitable<void> echo_connection(std::shared_ptr<Connection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

// Echoes every stream of every connection the node accepts until the peer
// finishes its half.
asio::awaitable<void> echo_server(p2p::QuicTransport& t) {
  for (;;) {
    auto conn = co_await t.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_connection(*conn), asio::detached);
  }
}

asio::awaitable<void> send_all(std::shared_ptr<p2p::Stream> stream, std::vector<std::uint8_t> payload) {
  EXPECT_TRUE(co_await p2p::write_all(*stream, payload));
  EXPECT_TRUE(co_await stream->close_write());
}

// Sends `payload` on a new stream and returns what came back.
asio::awaitable<p2p::IoResult<std::vector<std::uint8_t>>> echo_once(Connection& c, std::vector<std::uint8_t> payload) {
  auto s = co_await c.open_stream();
  if (!s) co_return std::unexpected(s.error());
  auto stream = std::shared_ptr<p2p::Stream>(std::move(*s));
  asio::co_spawn(co_await asio::this_coro::executor, send_all(stream, std::move(payload)), asio::detached);
  co_return co_await p2p::read_to_end(*stream, 1 << 30);
}

// Each size in turn, on a stream of its own: what comes back is what went.
asio::awaitable<void> expect_echoes(Connection& c, std::vector<std::size_t> sizes) {
  for (std::size_t size : sizes) {
    auto want = pattern(size, static_cast<std::uint32_t>(size));
    auto got = co_await within(20s, echo_once(c, want));
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, want) << size;
  }
}

// Whether one echo came back intact, reported from whichever pool thread
// finished it; the channel is safe to send on from any thread.
using EchoResults = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

asio::awaitable<void> echo_and_report(std::shared_ptr<Connection> conn, int i, std::shared_ptr<EchoResults> results) {
  auto want = pattern(10'000 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
  auto got = co_await echo_once(*conn, want);
  results->try_send(asio::error_code{}, got && *got == want);
}

// How many of `count` reports say the echo came back intact.
asio::awaitable<int> count_intact(std::shared_ptr<EchoResults> results, int count) {
  int intact = 0;
  for (int i = 0; i < count; ++i) {
    if (co_await results->async_receive(asio::use_awaitable)) ++intact;
  }
  co_return intact;
}

TEST(QuicTransport, HandshakeInBothDirectionsYieldsTheRightPeerIds) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto a = make_node(ex);
    auto b = make_node(ex);
    CO_ASSERT(!(a.address.empty()));
    for (auto [dialer, listener] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto accepted = asio::co_spawn(ex, listener->transport->accept(), asio::use_awaitable);
      auto out = co_await within(10s, dialer->transport->dial(listener->address, std::nullopt));
      CO_ASSERT(out && *out);
      auto in = co_await std::move(accepted);
      CO_ASSERT(in);
      EXPECT_EQ((**out)->remote_peer(), listener->key.peer_id());
      EXPECT_EQ((**out)->direction(), p2p::Direction::Outbound);
      EXPECT_EQ((*in)->remote_peer(), dialer->key.peer_id());
      EXPECT_EQ((*in)->direction(), p2p::Direction::Inbound);
      EXPECT_EQ((*in)->remote_public_key(), dialer->key.public_key());
      (**out)->close();
    }
    a.transport->close();
    b.transport->close();
  });
}

TEST(QuicTransport, StreamsCarryDataAndFinishes) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto a = make_node(ex);
    auto b = make_node(ex);
    asio::co_spawn(ex, echo_server(*b.transport), asio::detached);
    auto c = co_await a.transport->dial(b.address.with_peer_id(b.key.peer_id()), std::nullopt);
    CO_ASSERT(c);
    // Named first: g++ 12 cannot build a coroutine argument from a braced list.
    std::vector<std::size_t> sizes{0, 1, 1000, 100'000};
    co_await expect_echoes(**c, std::move(sizes));
    a.transport->close();
    b.transport->close();
  });
}

// The nodes and every stream run on the pool's threads; the test itself
// waits on a strand of its own, so that its time bound (a timer raced
// against the reports) is never touched from two threads at once.
asio::awaitable<int> many_streams(asio::any_io_executor pool) {
  auto a = make_node(pool);
  auto b = make_node(pool);
  asio::co_spawn(pool, echo_server(*b.transport), asio::detached);
  auto c = co_await a.transport->dial(b.address, b.key.peer_id());
  EXPECT_TRUE(c);
  if (!c) co_return 0;
  constexpr int kStreams = 200;  // more than the peer's stream limit at once
  // Room for every report: a stream that ends before the test waits loses
  // nothing.
  auto results = std::make_shared<EchoResults>(pool, kStreams);
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(pool, echo_and_report(*c, i, results), asio::detached);
  }
  auto intact = co_await within(120s, count_intact(results, kStreams));
  a.transport->close();
  b.transport->close();
  co_return intact.value_or(-1);
}

TEST(QuicTransport, ManyConcurrentStreamsOnAThreadPool) {
  asio::thread_pool pool(4);
  auto fut = asio::co_spawn(asio::make_strand(pool), many_streams(pool.get_executor()), asio::use_future);
  EXPECT_EQ(fut.get(), 200);
  pool.join();
}

TEST(QuicTransport, LargeTransferArrivesIntact) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto a = make_node(ex);
    auto b = make_node(ex);
    asio::co_spawn(ex, echo_server(*b.transport), asio::detached);
    auto c = co_await a.transport->dial(b.address, std::nullopt);
    CO_ASSERT(c);
    auto want = pattern(48 << 20, 7);
    auto got = co_await within(120s, echo_once(**c, want));
    CO_ASSERT(got && *got);
    EXPECT_TRUE(**got == want);
    a.transport->close();
    b.transport->close();
  });
}

// Takes the first stream the peer opens and never reads it; echoes the rest.
asio::awaitable<void> stall_first_echo_rest(std::shared_ptr<Connection> c,
                                            std::shared_ptr<std::unique_ptr<p2p::Stream>> stalled) {
  auto first = co_await c->accept_stream();
  if (!first) co_return;
  *stalled = std::move(*first);
  co_await echo_connection(std::move(c));
}

// Writes until the stream fails, counting what its buffer took.
asio::awaitable<void> fill(std::shared_ptr<p2p::Stream> s, std::shared_ptr<std::atomic<std::size_t>> taken) {
  const auto chunk = pattern(256 * 1024, 3);
  for (;;) {
    auto w = co_await s->write_some(chunk);
    if (!w) co_return;
    *taken += *w;
  }
}

// The streams of a connection share one budget for data not yet
// acknowledged; a stream whose reader stopped reading fills it, and the
// others must still get their messages through.
TEST(QuicTransport, StalledStreamDoesNotHoldBackTheOthers) {
  run_async([](auto ex) -> asio::awaitable<void> {
    p2p::QuicConfig small_window;
    small_window.stream_receive_window = 64 * 1024;
    auto a = make_node(ex);
    auto b = make_node(ex, small_window);
    auto accepted = asio::co_spawn(ex, b.transport->accept(), asio::use_awaitable);
    auto c = co_await a.transport->dial(b.address, std::nullopt);
    CO_ASSERT(c);
    auto in = co_await std::move(accepted);
    CO_ASSERT(in);
    auto stalled_in = std::make_shared<std::unique_ptr<p2p::Stream>>();
    asio::co_spawn(ex, stall_first_echo_rest(*in, stalled_in), asio::detached);

    auto stalled = co_await (*c)->open_stream();
    CO_ASSERT(stalled);
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    asio::co_spawn(ex, fill(std::shared_ptr<p2p::Stream>(std::move(*stalled)), taken), asio::detached);
    // Until the stalled stream holds all a stream may: the whole budget.
    const std::size_t full = p2p::QuicConfig{}.stream_send_buffer;
    for (int i = 0; i < 3000 && *taken < full; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(*taken >= full);

    std::vector<std::size_t> sizes{1, 1000, 50'000};
    co_await expect_echoes(**c, std::move(sizes));
    a.transport->close();
    b.transport->close();
  });
}

// Many bulk streams at once, together far over the connection's send
// budget: each waits its turn and every one arrives intact.
TEST(QuicTransport, ConcurrentBulkStreamsShareTheSendBudget) {
  run_async([](auto ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto a = make_node(ex);
    auto b = make_node(ex);
    asio::co_spawn(ex, echo_server(*b.transport), asio::detached);
    auto c = co_await a.transport->dial(b.address, std::nullopt);
    CO_ASSERT(c);
    constexpr std::size_t kSize = 3 << 20;  // four streams: three times the budget
    auto one = [&](std::uint32_t seed) -> asio::awaitable<bool> {
      auto want = pattern(kSize, seed);
      auto got = co_await echo_once(**c, want);
      co_return got && *got == want;
    };
    auto all = co_await within(120s, [&]() -> asio::awaitable<bool> {
      auto [r1, r2, r3, r4] = co_await (one(1) && one(2) && one(3) && one(4));
      co_return r1 && r2 && r3 && r4;
    }());
    CO_ASSERT(all);
    EXPECT_TRUE(*all);
    a.transport->close();
    b.transport->close();
  });
}

TEST(QuicTransport, ResetIsSeenByTheOtherSide) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto a = make_node(ex);
    auto b = make_node(ex);
    auto accepted = asio::co_spawn(ex, b.transport->accept(), asio::use_awaitable);
    auto c = co_await a.transport->dial(b.address, std::nullopt);
    CO_ASSERT(c);
    auto in = co_await std::move(accepted);
    CO_ASSERT(in);

    // The writer resets: the reader sees the reset after the bytes it got.
    auto s = co_await (*c)->open_stream();
    CO_ASSERT(s);
    std::vector<std::uint8_t> hello{'h', 'i'};
    CO_ASSERT(co_await p2p::write_all(**s, hello));
    auto r = co_await (*in)->accept_stream();
    CO_ASSERT(r);
    std::vector<std::uint8_t> two(2);
    CO_ASSERT(co_await p2p::read_exact(**r, two));
    (*s)->reset();
    auto after = co_await within(10s, (*r)->read_some(two));
    CO_ASSERT(after);
    CO_ASSERT(!(*after));
    EXPECT_EQ(after->error().kind, IoErrorKind::ConnectionReset);

    // The reader resets: the writer's next writes fail.
    auto s2 = co_await (*c)->open_stream();
    CO_ASSERT(s2);
    CO_ASSERT(co_await p2p::write_all(**s2, hello));
    auto r2 = co_await (*in)->accept_stream();
    CO_ASSERT(r2);
    (*r2)->reset();
    auto failed = co_await within(10s, [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> chunk(16 * 1024);
      for (int i = 0; i < 10'000; ++i) {
        auto w = co_await (*s2)->write_some(chunk);
        if (!w) co_return w.error().kind == IoErrorKind::ConnectionReset;
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return false;
    }());
    CO_ASSERT(failed);
    EXPECT_TRUE(*failed);
    a.transport->close();
    b.transport->close();
  });
}

TEST(QuicTransport, DialExpectingAnotherPeerIsRefused) {
  run_async([](auto ex) -> asio::awaitable<void> {
    quictest::LogCapture log;
    p2p::QuicConfig cfg;
    cfg.log = log.sink();
    auto a = make_node(ex, cfg);
    auto b = make_node(ex);
    auto other = p2p::Keypair::generate_ed25519();
    auto r = co_await within(10s, a.transport->dial(b.address, other.peer_id()));
    CO_ASSERT(r);
    CO_ASSERT(!(*r));
    EXPECT_NE(r->error().message.find("peer id mismatch"), std::string::npos) << r->error().message;
    EXPECT_TRUE(log.contains("peer id mismatch")) << log.all();
    // The same through a /p2p/ address.
    auto r2 = co_await within(10s, a.transport->dial(b.address.with_peer_id(other.peer_id()), std::nullopt));
    CO_ASSERT(r2);
    EXPECT_FALSE(*r2);
    a.transport->close();
    b.transport->close();
  });
}

// Asks ngtcp2 for a key update; runs on the connection's strand.
asio::awaitable<int> start_key_update(std::shared_ptr<p2p::quic::QuicConnection> c) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  co_return ngtcp2_conn_initiate_key_update(c->ngtcp2(), static_cast<ngtcp2_tstamp>(now.count()));
}

// Both sides drop their TLS sessions once the handshake is confirmed; QUIC key
// updates later on must still work, on both ends, for as long as the
// connection lives.
TEST(QuicTransport, KeyUpdatesLongAfterTheHandshakeKeepDataFlowing) {
  run_async([](auto ex) -> asio::awaitable<void> {
    // ngtcp2 retires the previous keys, which a new update waits for, only
    // when the connection's timer next fires: frequent keep-alives make that
    // soon.
    p2p::QuicConfig config;
    config.keep_alive_interval = 100ms;
    auto a = make_node(ex, config);
    auto b = make_node(ex, config);
    asio::co_spawn(ex, echo_server(*b.transport), asio::detached);
    auto c = co_await within(10s, a.transport->dial(b.address, std::nullopt));
    CO_ASSERT(c && *c);
    auto quic = std::dynamic_pointer_cast<p2p::quic::QuicConnection>(**c);
    CO_ASSERT(quic);
    for (int round = 0; round < 3; ++round) {
      auto want = pattern(50'000, static_cast<std::uint32_t>(round));
      auto got = co_await within(20s, echo_once(*quic, want));
      CO_ASSERT(got && *got);
      EXPECT_EQ(**got, want) << "round " << round;
      // The next update is allowed only once the peer has moved to the
      // current keys and three probe time-outs have passed.
      int rv = NGTCP2_ERR_INVALID_STATE;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (rv == NGTCP2_ERR_INVALID_STATE && std::chrono::steady_clock::now() < deadline) {
        rv = co_await p2p::quic::on_strand(quic->strand(), start_key_update(quic));
        if (rv == NGTCP2_ERR_INVALID_STATE) {
          asio::steady_timer pause(ex, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      EXPECT_EQ(rv, 0) << "round " << round << ": " << ngtcp2_strerror(rv);
    }
    auto last = co_await within(20s, echo_once(*quic, pattern(1000, 9)));
    CO_ASSERT(last && *last);
    EXPECT_EQ(**last, pattern(1000, 9));
    EXPECT_FALSE(quic->is_closed());
    a.transport->close();
    b.transport->close();
  });
}

// One time-out for both pairs, long next to what a slowed-down loop takes to
// send and take a keep-alive ping. While the kept-alive connection lives,
// three idle connections of the other pair close one after another by that
// same time-out: that many time-outs have passed for it too.
TEST(QuicTransport, IdleConnectionsCloseAndKeptAliveOnesStay) {
  run_async([](auto ex) -> asio::awaitable<void> {
    constexpr auto kIdle = 1s;
    p2p::QuicConfig alive;
    alive.max_idle_timeout = kIdle;
    alive.keep_alive_interval = 100ms;
    auto x = make_node(ex, alive);
    auto y = make_node(ex, alive);
    asio::co_spawn(ex, echo_server(*y.transport), asio::detached);
    auto k = co_await x.transport->dial(y.address, std::nullopt);
    CO_ASSERT(k);

    p2p::QuicConfig idle;
    idle.max_idle_timeout = kIdle;
    idle.keep_alive_interval = 1h;
    auto a = make_node(ex, idle);
    auto b = make_node(ex, idle);
    for (int i = 0; i < 3; ++i) {
      auto c = co_await a.transport->dial(b.address, std::nullopt);
      CO_ASSERT(c);
      auto cause = co_await within(60s, (*c)->wait_closed());
      CO_ASSERT(cause);
      EXPECT_EQ(*cause, "idle timeout") << "connection " << i;
      EXPECT_TRUE((*c)->is_closed());
    }
    EXPECT_FALSE((*k)->is_closed());
    auto back = co_await within(20s, echo_once(**k, pattern(1000, 5)));
    EXPECT_TRUE(back && *back) << "the kept-alive connection still carries streams";
    for (auto* n : {&a, &b, &x, &y}) n->transport->close();
  });
}

TEST(QuicTransport, ListenReportsRealPortAndEveryInterface) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto t = p2p::make_quic_transport(ex, p2p::Keypair::generate_ed25519());
    auto addrs = t->listen(*p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    CO_ASSERT(addrs);
    CO_ASSERT(!(addrs->empty()));
    bool loopback = false;
    for (const auto& a : *addrs) {
      auto text = a.to_string();
      EXPECT_EQ(text.find("/udp/0/"), std::string::npos) << text;
      EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
      if (text.starts_with("/ip4/127.0.0.1/udp/")) loopback = true;
    }
    EXPECT_TRUE(loopback);
    EXPECT_FALSE(t->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1/")).has_value());
    t->close();
    co_return;
  });
}

}  // namespace

namespace {

TEST(QuicTransport, PeerWithABadCertificateIsRefusedWithALogLine) {
  run_async([](auto ex) -> asio::awaitable<void> {
    quictest::LogCapture server_log;
    p2p::QuicConfig cfg;
    cfg.log = server_log.sink();
    auto server = make_node(ex, cfg);
    // A client whose certificate's self-signature no longer matches.
    const auto liar = p2p::Keypair::generate_ed25519();
    auto cert = p2p::tls::make_certificate(liar);
    CO_ASSERT(cert);
    cert->certificate_der.back() ^= 0x01;
    auto client = p2p::make_quic_transport_presenting(ex, liar, *cert);
    auto r = co_await within(10s, client->dial(server.address, server.key.peer_id()));
    CO_ASSERT(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(server_log.contains("refused")) << server_log.all();
    EXPECT_TRUE(server_log.contains("certificate")) << server_log.all();

    // And the other way round: a server with a bad certificate.
    quictest::LogCapture client_log;
    p2p::QuicConfig ccfg;
    ccfg.log = client_log.sink();
    auto honest = make_node(ex, ccfg);
    auto bad_server = p2p::make_quic_transport_presenting(ex, liar, *cert);
    auto addrs = bad_server->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT(addrs);
    auto r2 = co_await within(10s, honest.transport->dial(addrs->front(), std::nullopt));
    CO_ASSERT(r2);
    EXPECT_FALSE(*r2);
    EXPECT_TRUE(client_log.contains("refused")) << client_log.all();
    for (auto* t : {server.transport.get(), client.get(), honest.transport.get(), bad_server.get()}) t->close();
  });
}

}  // namespace
