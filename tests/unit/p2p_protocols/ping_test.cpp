/*
 * Tests the ping behaviour over an in-memory network. Each PingNode is a swarm node whose Ping
 * reports into its own event channel. Each test dials one node from another and then awaits the
 * next PingEvent on a node's channel. The cases cover round trips measured on both sides, a peer
 * without ping, a peer that takes the stream but never echoes, and a connection that ping traffic
 * alone does not keep alive.
 */
#include "p2p/ping/ping.h"

#include <gtest/gtest.h>

#include "../p2p_swarm/swarm_fixture.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using swarmtest::next_of;
using swarmtest::Node;
using testsupport::run_until_done;

struct PingNode : Node {
  // Members are built in declaration order, so ping_events must stay declared above ping, whose
  // constructor takes a sink from that channel.
  PingNode(asio::any_io_executor ex, p2p::MemoryNetwork& net, p2p::PingConfig config, p2p::SwarmConfig swarm_config = {})
      : Node(ex, net, swarm_config), ping_events(ex), ping(swarm, config, ping_events.sink<p2p::PingEvent>()) {}
  p2p::EventChannel<p2p::PingEvent> ping_events;
  p2p::Ping ping;
};

// Shared by most tests; the time-out test keeps the 50ms first value but shortens the second to
// 200ms and then expects PingFailureKind::Timeout.
p2p::PingConfig fast() { return p2p::PingConfig{50ms, 2s}; }

TEST(Ping, BothSidesMeasureRoundTripsRepeatedly) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    PingNode a(ex, net, fast()), b(ex, net, fast());
    CO_ASSERT(b.swarm.dial(a.listen()));
    // Three successive successful events from b's side show that pings repeat on one connection
    // rather than running once.
    for (int i = 0; i < 3; ++i) {
      auto from_b = co_await next_of<p2p::PingEvent>(b.ping_events);
      CO_ASSERT(from_b.has_value());
      EXPECT_EQ(from_b->peer, a.keys.peer_id());
      EXPECT_TRUE(from_b->result.has_value());
    }
    // a only accepted the connection, yet it reports a round trip to b too, so both ends ping.
    auto from_a = co_await next_of<p2p::PingEvent>(a.ping_events);
    CO_ASSERT(from_a.has_value());
    EXPECT_EQ(from_a->peer, b.keys.peer_id());
    EXPECT_TRUE(from_a->result.has_value());
  });
}

TEST(Ping, PeerWithoutPingIsReportedUnsupported) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    PingNode a(ex, net, fast());
    Node b(ex, net);  // speaks no ping
    CO_ASSERT(a.swarm.dial(b.listen()));
    auto failed = co_await next_of<p2p::PingEvent>(a.ping_events);
    CO_ASSERT(failed.has_value());
    CO_ASSERT(!failed->result.has_value());
    EXPECT_EQ(failed->result.error().kind, p2p::PingFailureKind::Unsupported);
    // An Unsupported result is reported without closing the connection.
    EXPECT_TRUE(a.swarm.is_connected(b.keys.peer_id()));
  });
}

TEST(Ping, PeerThatNeverEchoesTimesOut) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    PingNode a(ex, net, p2p::PingConfig{50ms, 200ms});
    Node b(ex, net);
    // Takes the stream and stays silent.
    std::vector<std::unique_ptr<p2p::Stream>> swallowed;
    // Moving the stream into `swallowed` keeps it alive after the handler's co_return, so a waits
    // on a silent stream until its time-out.
    b.swarm.set_stream_handler(std::string(p2p::kPingProtocol), [&swallowed](p2p::InboundStream in) -> asio::awaitable<void> {
      swallowed.push_back(std::move(in.stream));
      co_return;
    });
    CO_ASSERT(a.swarm.dial(b.listen()));
    auto failed = co_await next_of<p2p::PingEvent>(a.ping_events);
    CO_ASSERT(failed.has_value());
    CO_ASSERT(!failed->result.has_value());
    EXPECT_EQ(failed->result.error().kind, p2p::PingFailureKind::Timeout);
  });
}

// Ping traffic alone does not keep a connection from its idle time-out.
TEST(Ping, PingStreamsDoNotKeepConnectionsAlive) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::SwarmConfig idle;
    idle.idle_connection_timeout = 300ms;
    // Only b gets the 300ms idle time-out, and b is the node whose ConnectionClosed event the test
    // awaits.
    PingNode a(ex, net, fast()), b(ex, net, fast(), idle);
    CO_ASSERT(b.swarm.dial(a.listen()));
    auto closed = co_await next_of<p2p::ConnectionClosed>(b.events);
    CO_ASSERT(closed.has_value());
    CO_ASSERT(closed->cause.has_value());
    EXPECT_EQ(closed->cause->kind, p2p::ConnectionErrorKind::KeepAliveTimeout);
  });
}

}  // namespace
