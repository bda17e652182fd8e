/*
 * Tests the swarm over an in-memory network. Each test builds Node fixtures on one executor inside
 * run_until_done, drives listens, dials, disconnects and streams through the swarm, and awaits
 * particular event kinds on each node's channel with next_of. Because events are awaited one after
 * another, a test must await an earlier event before it can rely on a later one. The final test
 * checks the debug text helpers that format quoted strings and optional error causes.
 */
#include "p2p/swarm/swarm.h"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "p2p/io/stream_io.h"
#include "p2p/encoding/debug_text.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"
#include "swarm_fixture.h"

namespace {

using namespace std::chrono_literals;
using p2p::Direction;
using p2p::Multiaddr;
using swarmtest::echo_handler;
using swarmtest::next_of;
using swarmtest::Node;
using testsupport::run_until_done;

// Dereferences the parse result without checking, so it is only for literal addresses that are
// known to parse.
Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }

// Built outside the co_await expression: g++ 12 rejects an initializer list
// inside one ("array used as initializer").
std::vector<Multiaddr> dial_hint(const Multiaddr& a) { return std::vector<Multiaddr>(1, a); }

// Writes the text, then half-closes the write side so that the echo handler sees end of input. It
// then reads until the peer ends its side, capped at 1 << 16 bytes. Without close_write,
// read_to_end would wait for an end the handler never sends. A failed read yields an empty string,
// so the caller's equality check fails instead of dereferencing an empty result.
asio::awaitable<std::string> echo_once(p2p::Stream& s, std::string_view text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  EXPECT_TRUE(co_await p2p::write_all(s, out));
  EXPECT_TRUE(co_await s.close_write());
  auto back = co_await p2p::read_to_end(s, 1 << 16);
  EXPECT_TRUE(back.has_value());
  co_return back ? std::string(back->begin(), back->end()) : std::string();
}

TEST(Swarm, DialReportsBothSidesWithDirectionAndEndpoint) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net), b(ex, net);
    const Multiaddr a_addr = a.listen();
    const Multiaddr b_addr = b.listen();
    // Awaiting a's NewListenAddr first shows that the reported address is the one listen()
    // returned.
    auto listen_event = co_await next_of<p2p::NewListenAddr>(a.events);
    CO_ASSERT(listen_event);
    EXPECT_EQ(listen_event->address, a_addr);

    CO_ASSERT(b.swarm.dial(a_addr));
    auto dialing = co_await next_of<p2p::Dialing>(b.events);
    CO_ASSERT(dialing);
    // The dial was given a bare address with no peer id, so the Dialing event cannot name a peer
    // yet.
    EXPECT_FALSE(dialing->peer.has_value());

    auto at_b = co_await next_of<p2p::ConnectionEstablished>(b.events);
    auto at_a = co_await next_of<p2p::ConnectionEstablished>(a.events);
    CO_ASSERT(at_b && at_a);
    // Each side identifies the other by its key's peer id, and the directions are mirrored: b
    // dialed, so its side is Outbound and a's is Inbound.
    EXPECT_EQ(at_b->peer, a.keys.peer_id());
    EXPECT_EQ(at_b->endpoint.direction, Direction::Outbound);
    EXPECT_EQ(at_b->endpoint.address, a_addr);
    EXPECT_EQ(at_a->peer, b.keys.peer_id());
    EXPECT_EQ(at_a->endpoint.direction, Direction::Inbound);
    EXPECT_EQ(at_a->endpoint.address, b_addr) << "dials leave from the listening socket";
    EXPECT_EQ(at_a->num_established, 1u);
    // The doubled braces are fmt escapes for literal braces, so the expected text is "Dialer {
    // address: <a_addr> }".
    EXPECT_EQ(fmt::format("{}", at_b->endpoint), fmt::format("Dialer {{ address: {} }}", a_addr));
    EXPECT_TRUE(a.swarm.is_connected(b.keys.peer_id()));
    EXPECT_EQ(b.swarm.connected_peers(), std::vector<p2p::PeerId>{a.keys.peer_id()});
  });
}

TEST(Swarm, AddressesThatCannotBeDialedAreRefusedAtOnce) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net);
    swarmtest::expect_refused_at_once(a.swarm, a.events);
    // listen_on reports an unusable address as a returned error rather than as an event, and the
    // formatted error names the address.
    auto listen = a.swarm.listen_on(addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT(!(listen.has_value()));
    EXPECT_EQ(fmt::format("{}", listen.error()), "UnsupportedAddress(\"/ip4/127.0.0.1/tcp/0\")");
    co_return;
  });
}

TEST(Swarm, DialThatFailsLaterIsAnEvent) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net), b(ex, net);
    const Multiaddr b_addr = b.listen();
    // Nobody listens on this port.
    CO_ASSERT(a.swarm.dial(addr("/ip4/127.0.0.1/udp/9/quic-v1")));
    // dial() accepted the address, so the failure only arrives later as an event. The dialed
    // address carried no peer id, so the error carries none.
    auto failed = co_await next_of<p2p::OutgoingConnectionError>(a.events);
    CO_ASSERT(failed);
    EXPECT_EQ(failed->error.kind, p2p::DialErrorKind::Transport);
    EXPECT_FALSE(failed->peer.has_value());

    // A peer id that the remote does not prove fails the dial too.
    const auto stranger = p2p::Keypair::generate_ed25519().peer_id();
    // The address is b's, but the required peer id is a freshly generated one that b cannot prove.
    // The error reports that expected id.
    CO_ASSERT(a.swarm.dial(b_addr.with_peer_id(stranger)));
    failed = co_await next_of<p2p::OutgoingConnectionError>(a.events);
    CO_ASSERT(failed);
    EXPECT_EQ(failed->peer, stranger);
    // b's real id must not end up connected either, so the failed handshake leaves no connection
    // behind.
    EXPECT_FALSE(a.swarm.is_connected(b.keys.peer_id()));
  });
}

TEST(Swarm, UnknownProtocolIsAnsweredNaAndTheConnectionStays) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net), b(ex, net);
    a.swarm.set_stream_handler("/echo/1.0.0", echo_handler());
    const Multiaddr a_addr = a.listen();

    // This call dials a through the hint, and negotiation for the unknown protocol fails with
    // ProtocolNotSupported.
    auto refused = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/nope/1.0.0"), dial_hint(a_addr));
    CO_ASSERT(!(refused.has_value()));
    EXPECT_EQ(refused.error().kind, p2p::StreamOpenError::Kind::ProtocolNotSupported);

    // No address is passed here, so this only succeeds if the connection opened by the refused
    // attempt is still up.
    auto s = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/echo/1.0.0"));
    if (!s) ADD_FAILURE() << s.error().message;
    CO_ASSERT(s.has_value());
    const std::string echoed1 = co_await echo_once(**s, "hello");
    EXPECT_EQ(echoed1, "hello");
    auto established = co_await next_of<p2p::ConnectionEstablished>(b.events);
    CO_ASSERT(established);
    // num_established of 1 shows that both stream attempts used a single connection.
    EXPECT_EQ(established->num_established, 1u);
    EXPECT_TRUE(b.swarm.is_connected(a.keys.peer_id()));
    // try_next does not wait; the loop drains only what is already queued, and none of it may be a
    // close.
    for (auto e = b.events.try_next(); e; e = b.events.try_next()) {
      EXPECT_FALSE(std::holds_alternative<p2p::ConnectionClosed>(*e));
    }
  });
}

TEST(Swarm, NewStreamToUnknownPeerWithoutAddressesFailsWithoutDialing) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net);
    // With no connection and no addresses, nothing can be dialed. The call fails as DialFailed,
    // and no Dialing event is queued.
    auto r = co_await a.swarm.new_stream(p2p::Keypair::generate_ed25519().peer_id(), std::string("/echo/1.0.0"));
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().kind, p2p::StreamOpenError::Kind::DialFailed);
    EXPECT_FALSE(a.events.try_next().has_value());
  });
}

TEST(Swarm, IdleConnectionsCloseOnlyWhenNoStreamIsOpen) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::SwarmConfig config;
    config.idle_connection_timeout = 200ms;
    // Only the dialer has the short time-out, so it is the side that closes.
    Node a(ex, net), b(ex, net, config), c(ex, net);
    // Holds each stream open until the dialer closes its half.
    a.swarm.set_stream_handler("/hold/1.0.0", echo_handler());
    const Multiaddr a_addr = a.listen();
    const Multiaddr c_addr = c.listen();

    // This stream stays open through the idle wait, because the hold handler finishes only after b
    // closes its write half.
    auto s = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/hold/1.0.0"), dial_hint(a_addr));
    CO_ASSERT(s.has_value());
    // A quiet connection opened after it closes by the time-out: by then the
    // one with a stream open has been open longer, and must stay.
    CO_ASSERT(b.swarm.dial(c_addr));
    // Awaiting the first close also waits out the 200 ms time-out, and that first close must be
    // the connection to c.
    auto quiet = co_await next_of<p2p::ConnectionClosed>(b.events);
    CO_ASSERT(quiet);
    EXPECT_EQ(quiet->peer, c.keys.peer_id()) << "only the idle connection closes";
    CO_ASSERT(quiet->cause.has_value());
    EXPECT_EQ(quiet->cause->kind, p2p::ConnectionErrorKind::KeepAliveTimeout);
    EXPECT_TRUE(b.swarm.is_connected(a.keys.peer_id()));
    EXPECT_TRUE(a.swarm.is_connected(b.keys.peer_id()));

    // The held stream still works after the other connection has timed out.
    const std::string echoed2 = co_await echo_once(**s, "x");
    EXPECT_EQ(echoed2, "x");
    // Resetting the last open stream leaves the connection to a idle, so the same time-out closes
    // it with num_established 0.
    s->reset();
    auto closed = co_await next_of<p2p::ConnectionClosed>(b.events);
    CO_ASSERT(closed);
    CO_ASSERT(closed->cause.has_value());
    EXPECT_EQ(closed->cause->kind, p2p::ConnectionErrorKind::KeepAliveTimeout);
    EXPECT_EQ(closed->num_established, 0u);
    EXPECT_EQ(p2p::debug_optional(closed->cause), "Some(KeepAliveTimeout)");
  });
}

TEST(Swarm, DisconnectClosesWithoutCause) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net), b(ex, net);
    CO_ASSERT(b.swarm.dial(a.listen()));
    CO_ASSERT(co_await next_of<p2p::ConnectionEstablished>(b.events));
    CO_ASSERT(co_await next_of<p2p::ConnectionEstablished>(a.events));
    // disconnect returns true while a connection exists. Locally the close has no cause, while the
    // remote only sees the transport end, which it reports as Io.
    EXPECT_TRUE(b.swarm.disconnect(a.keys.peer_id()));
    auto here = co_await next_of<p2p::ConnectionClosed>(b.events);
    auto there = co_await next_of<p2p::ConnectionClosed>(a.events);
    CO_ASSERT(here && there);
    EXPECT_FALSE(here->cause.has_value());
    CO_ASSERT(there->cause.has_value());
    EXPECT_EQ(there->cause->kind, p2p::ConnectionErrorKind::Io);
    // With the connection gone, a second disconnect finds nothing and returns false.
    EXPECT_FALSE(b.swarm.disconnect(a.keys.peer_id()));
  });
}

TEST(Swarm, ConnectionsPerPeerAreLimited) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::SwarmConfig config;
    // Both sides allow one connection per peer, so a second dial to a connected peer fails with
    // ConnectionLimit instead of opening another connection.
    config.max_connections_per_peer = 1;
    Node a(ex, net, config), b(ex, net, config);
    const Multiaddr a_addr = a.listen();
    CO_ASSERT(b.swarm.dial(a_addr));
    CO_ASSERT(co_await next_of<p2p::ConnectionEstablished>(b.events));
    CO_ASSERT(b.swarm.dial(a_addr));
    auto refused = co_await next_of<p2p::OutgoingConnectionError>(b.events);
    CO_ASSERT(refused);
    EXPECT_EQ(refused->error.kind, p2p::DialErrorKind::ConnectionLimit);
    EXPECT_TRUE(b.swarm.is_connected(a.keys.peer_id())) << "the first connection is kept";
  });
}

TEST(Swarm, InboundStreamsBeyondTheLimitAreReset) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::SwarmConfig config;
    // a accepts at most two inbound streams per connection. s1 and s2 are held open, so a third
    // from b is refused.
    config.max_inbound_streams_per_connection = 2;
    Node a(ex, net, config), b(ex, net);
    a.swarm.set_stream_handler("/hold/1.0.0", echo_handler());
    const Multiaddr a_addr = a.listen();
    auto s1 = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/hold/1.0.0"), dial_hint(a_addr));
    auto s2 = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/hold/1.0.0"));
    CO_ASSERT(s1 && s2);
    auto s3 = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/hold/1.0.0"));
    EXPECT_FALSE(s3.has_value());
    // Once one finishes there is room again.
    const std::string echoed3 = co_await echo_once(**s1, "a");
    EXPECT_EQ(echoed3, "a");
    // Resetting s1 frees one of a's two slots.
    s1->reset();
    // The release reaches the listener asynchronously; retry until it has.
    std::unique_ptr<p2p::Stream> s4;
    // Each attempt awaits a full stream negotiation, which gives the reset time to reach a. The
    // loop stops at the first success or after 200 tries.
    for (int attempt = 0; attempt < 200 && !s4; ++attempt) {
      auto r = co_await b.swarm.new_stream(a.keys.peer_id(), std::string("/hold/1.0.0"));
      if (r) s4 = std::move(*r);
    }
    CO_ASSERT(s4 != nullptr);
    const std::string echoed4 = co_await echo_once(*s4, "b");
    EXPECT_EQ(echoed4, "b");
  });
}

TEST(Swarm, CloseExpiresListenAddresses) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net);
    const Multiaddr a_addr = a.listen();
    // close() withdraws a's listener, which is reported as ExpiredListenAddr for the same address;
    // after that, dial() returns an error.
    a.swarm.close();
    auto expired = co_await next_of<p2p::ExpiredListenAddr>(a.events);
    CO_ASSERT(expired);
    EXPECT_EQ(expired->address, a_addr);
    EXPECT_FALSE(a.swarm.dial(a_addr).has_value());
  });
}

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  };
  // Each case pairs an input with the exact quoted text that debug_quote must return. On failure,
  // the input is streamed so the case can be identified.
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nbreak\t", "\"line\\nbreak\\t\""},
           {std::string("\x1b[31m", 5), "\"\\u{1b}[31m\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"bad\xff", "\"bad\\xff\""},
       }) {
    EXPECT_EQ(p2p::debug_quote(c.in), c.out) << c.in;
  }
  // Optionals are formatted as None when empty and as Some(value) otherwise.
  EXPECT_EQ(p2p::debug_optional(std::optional<int>{}), "None");
  EXPECT_EQ(p2p::debug_optional(std::optional<int>{3}), "Some(3)");
}

}  // namespace
