// The connection manager and its protocols over the real QUIC transport on
// loopback: connection events, dial failures, the idle time-out,
// request-response limits, "na" for unknown protocols, ping and identify.

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../p2p_swarm/swarm_fixture.h"
#include "p2p/io/stream_io.h"
#include "support/co_assert.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using corvane::JsonMessage;
using p2p::Direction;
using p2p::Multiaddr;
using swarmtest::echo_handler;
using swarmtest::next_of;
using testsupport::JsonInbound;
using testsupport::JsonReceived;
using testsupport::QuicNode;
using testsupport::QuicNodeConfig;
using testsupport::run_until_done;

// Dereferences the parse result unchecked; it is only for literal addresses that parse.
Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }
// Builds the one-address hint list passed to new_stream and send_request, outside the co_await
// expressions.
std::vector<Multiaddr> hint(const Multiaddr& a) { return std::vector<Multiaddr>(1, a); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A loopback UDP port that nobody listens on (bound, then released).
std::uint16_t unused_udp_port(asio::any_io_executor ex) {
  // Binding to port 0 lets the system choose a free port. The socket closes when s goes out of
  // scope on return, so the returned port has no listener.
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

JsonMessage message_from(const QuicNode& node, std::string text) {
  // The sender field is the node's peer id in text form, which the receiving side compares against
  // request.from and response.from.
  return JsonMessage::create(node.id().to_string(), std::move(text));
}

struct ConnectionCounts {
  int established = 0;
  int closed = 0;
};

// Takes every queued event and counts the connections opened and closed.
ConnectionCounts drain_connection_events(const p2p::EventChannel<p2p::SwarmEvent>& events) {
  // try_next does not wait, so only events already queued are counted. Events of every other kind
  // are consumed along with them, which empties the channel's backlog.
  ConnectionCounts n;
  for (auto e = events.try_next(); e; e = events.try_next()) {
    if (std::holds_alternative<p2p::ConnectionEstablished>(*e)) ++n.established;
    if (std::holds_alternative<p2p::ConnectionClosed>(*e)) ++n.closed;
  }
  return n;
}

TEST(SwarmQuic, ListenDialAndDisconnectAreReportedOnBothSides) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode a(ex), b(ex);
    const Multiaddr a_addr = a.listen();
    const Multiaddr b_addr = b.listen();
    auto listening = co_await next_of<p2p::NewListenAddr>(a.events);
    CO_ASSERT(listening);
    EXPECT_EQ(listening->address, a_addr);
    // An rfind from position 0 that returns 0 is a prefix check: the address must begin with the
    // loopback UDP prefix.
    EXPECT_EQ(a_addr.to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u) << a_addr.to_string();
    // listen() must return the bound port, not the requested 0, so "/udp/0/" must not appear.
    EXPECT_EQ(a_addr.to_string().find("/udp/0/"), std::string::npos) << "port 0 is resolved: " << a_addr.to_string();

    // The dialed address has a's peer id appended, and the outbound endpoint records this full
    // address.
    const Multiaddr dialed = a_addr.with_peer_id(a.id());
    CO_ASSERT(b.swarm.dial(dialed));
    auto at_b = co_await next_of<p2p::ConnectionEstablished>(b.events);
    auto at_a = co_await next_of<p2p::ConnectionEstablished>(a.events);
    CO_ASSERT(at_b && at_a);
    EXPECT_EQ(at_b->peer, a.id());
    EXPECT_EQ(at_b->endpoint.direction, Direction::Outbound);
    EXPECT_EQ(at_b->endpoint.address, dialed) << "outbound: the address we dialed";
    EXPECT_EQ(at_a->peer, b.id());
    EXPECT_EQ(at_a->endpoint.direction, Direction::Inbound);
    EXPECT_EQ(at_a->endpoint.address, b_addr) << "inbound: the peer's address, its listening socket";
    // On the inbound side, local_address is a's own listen address, the socket the connection
    // arrived on.
    EXPECT_EQ(at_a->endpoint.local_address, a_addr);
    EXPECT_EQ(at_a->num_established, 1u);
    EXPECT_EQ(a.swarm.connected_peers(), std::vector<p2p::PeerId>{b.id()});

    EXPECT_TRUE(b.swarm.disconnect(a.id()));
    auto closed_b = co_await next_of<p2p::ConnectionClosed>(b.events);
    auto closed_a = co_await next_of<p2p::ConnectionClosed>(a.events);
    CO_ASSERT(closed_b && closed_a);
    EXPECT_EQ(closed_b->peer, a.id());
    EXPECT_FALSE(closed_b->cause.has_value()) << "we closed it on request";
    // The close event carries the same connection id as the matching ConnectionEstablished.
    EXPECT_EQ(closed_b->connection_id, at_b->connection_id);
    EXPECT_EQ(closed_a->peer, b.id());
    CO_ASSERT(closed_a->cause.has_value());
    EXPECT_EQ(closed_a->cause->kind, p2p::ConnectionErrorKind::Io);
    // num_established counts what remains for that peer after the close, so 0 means a holds
    // nothing to b.
    EXPECT_EQ(closed_a->num_established, 0u);
    EXPECT_FALSE(a.swarm.is_connected(b.id()));
  });
}

TEST(SwarmQuic, AddressesThatCannotBeDialedAreRefusedAtOnce) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode a(ex);
    a.listen();
    // The same immediate-refusal checks run here against a live QUIC listener.
    swarmtest::expect_refused_at_once(a.swarm, a.events);
    co_return;
  });
}

TEST(SwarmQuic, DialsThatFailLaterAreOutgoingErrors) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode a(ex), b(ex);
    a.listen();
    const Multiaddr b_addr = b.listen();
    const auto stranger = p2p::Keypair::generate_ed25519().peer_id();
    struct Case {
      std::string name;
      Multiaddr address;
      std::optional<p2p::PeerId> peer;
    };
    // Each case dials once and awaits its failure before the next one starts, so each
    // OutgoingConnectionError can be matched to its dial by connection id.
    const std::vector<Case> cases = {
        {"nobody listening", addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", unused_udp_port(ex))), std::nullopt},
        {"another peer answers", b_addr.with_peer_id(stranger), stranger},
    };
    for (const auto& c : cases) {
      auto id = a.swarm.dial(c.address);
      CO_ASSERT(id.has_value());
      auto failed = co_await next_of<p2p::OutgoingConnectionError>(a.events);
      CO_ASSERT(failed);
      EXPECT_EQ(failed->connection_id, *id) << c.name;
      // peer matches the case's expectation: empty for the bare address, and the stranger's id for
      // the mismatched one.
      EXPECT_EQ(failed->peer, c.peer) << c.name;
      // On QUIC both failures are of kind Transport, the peer-id mismatch included; the error text
      // is streamed to show which failure it was.
      EXPECT_EQ(failed->error.kind, p2p::DialErrorKind::Transport) << c.name << ": " << failed->error.message;
    }
    EXPECT_FALSE(a.swarm.is_connected(b.id()));
    // Then one exchange from a to b under b's own id, on the same path: by
    // the time its answer is back, b has reported whatever the earlier dial
    // set up there, and a dial for another peer id establishes nothing.
    a.json.send_request(b.id(), message_from(a, "after"), hint(b_addr));
    // b holds the channel from the inbound event, and moving it into send_response answers that
    // exact request.
    auto in = co_await next_of<JsonInbound>(b.json_events);
    CO_ASSERT(in);
    EXPECT_TRUE(b.json.send_response(std::move(in->channel), message_from(b, "ok")).has_value());
    // a's receipt of the answer is the synchronization point; b's channel is counted only after
    // it.
    auto got = co_await next_of<JsonReceived>(a.json_events);
    CO_ASSERT(got);
    // drain_connection_events sees only what is queued at b: exactly one establishment and no
    // close. So the mismatched dial never became an established connection at b.
    const auto at_b = drain_connection_events(b.events);
    EXPECT_EQ(at_b.established, 1) << "only the exchange's own connection";
    EXPECT_EQ(at_b.closed, 0);
  });
}

TEST(SwarmQuic, IdleConnectionClosesWhileOneWithAnOpenStreamStays) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNodeConfig short_idle;
    short_idle.swarm.idle_connection_timeout = 300ms;
    // Only b has the short time-out, so b is the side that closes.
    QuicNode a(ex), b(ex, short_idle), c(ex);
    a.swarm.set_stream_handler("/hold/1.0.0", echo_handler());
    const Multiaddr a_addr = a.listen();
    const Multiaddr c_addr = c.listen();

    // The held stream keeps the connection to a busy, because a's hold handler answers only after
    // b half-closes.
    auto held = co_await b.swarm.new_stream(a.id(), std::string("/hold/1.0.0"), hint(a_addr));
    CO_ASSERT(held.has_value());
    CO_ASSERT(b.swarm.dial(c_addr));

    // By the time the quiet connection to c has been idle long enough to
    // close, the one to a has been open longer, with its stream open.
    std::optional<p2p::ConnectionClosed> closed;
    // next_of may yield a close for a peer other than c. That is recorded as a failure, but the
    // loop keeps waiting until c's close arrives.
    while (!closed) {
      auto e = co_await next_of<p2p::ConnectionClosed>(b.events);
      CO_ASSERT(e);
      EXPECT_EQ(e->peer, c.id()) << "only the idle connection closes";
      if (e->peer == c.id()) closed = std::move(*e);
    }
    CO_ASSERT(closed->cause.has_value());
    EXPECT_EQ(closed->cause->kind, p2p::ConnectionErrorKind::KeepAliveTimeout);
    EXPECT_TRUE(b.swarm.is_connected(a.id()));
    // c did not time out itself; it sees the connection end as Io.
    auto at_c = co_await next_of<p2p::ConnectionClosed>(c.events);
    CO_ASSERT(at_c && at_c->cause);
    EXPECT_EQ(at_c->cause->kind, p2p::ConnectionErrorKind::Io);

    // The stream still works; once it ends, that connection goes idle too.
    std::vector<std::uint8_t> out = {'h', 'i'};
    // This is a full echo round trip on the held stream: write two bytes, half-close, then read up
    // to 16 bytes until a's handler ends its side. Only the two bytes come back.
    auto written = co_await p2p::write_all(**held, out);
    CO_ASSERT(written);
    auto closed_write = co_await (*held)->close_write();
    CO_ASSERT(closed_write);
    auto back = co_await p2p::read_to_end(**held, 16);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, out);
    // Resetting the last stream leaves the connection to a idle, so b's 300 ms time-out closes it.
    held->reset();
    auto later = co_await next_of<p2p::ConnectionClosed>(b.events);
    CO_ASSERT(later && later->cause);
    EXPECT_EQ(later->peer, a.id());
    EXPECT_EQ(later->cause->kind, p2p::ConnectionErrorKind::KeepAliveTimeout);
  });
}

TEST(SwarmQuic, JsonRequestAndResponseTravelWithTheirIds) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode a(ex), b(ex);
    const Multiaddr b_addr = b.listen();
    // send_request returns the outbound request id at once, and a's JsonReceived must carry that
    // same id.
    const auto id = a.json.send_request(b.id(), message_from(a, "{\"command\":\"GET_CAPABILITIES\"}"), hint(b_addr));

    auto in = co_await next_of<JsonInbound>(b.json_events);
    CO_ASSERT(in);
    EXPECT_EQ(in->peer, a.id());
    EXPECT_EQ(in->request.from, a.id().to_string());
    EXPECT_EQ(in->request.message, "{\"command\":\"GET_CAPABILITIES\"}");
    // send_response consumes the inbound event's channel and returns a value on success.
    EXPECT_TRUE(b.json.send_response(std::move(in->channel), message_from(b, "{\"status\":\"success\"}")).has_value());

    auto got = co_await next_of<JsonReceived>(a.json_events);
    CO_ASSERT(got);
    EXPECT_EQ(got->request_id, id);
    EXPECT_EQ(got->peer, b.id());
    EXPECT_EQ(got->response.from, b.id().to_string());
    EXPECT_EQ(got->response.message, "{\"status\":\"success\"}");
    // After answering, b receives ResponseSent with the request id from the inbound event it
    // answered.
    auto sent = co_await next_of<p2p::ResponseSent>(b.json_events);
    CO_ASSERT(sent);
    EXPECT_EQ(sent->request_id, in->request_id);
  });
}

TEST(SwarmQuic, RequestsBeyondTheConcurrentStreamLimitAreRefused) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNodeConfig bounded;
    // b allows two concurrent JSON streams, while a uses the default.
    bounded.json.max_concurrent_streams = 2;
    QuicNode a(ex), b(ex, bounded);
    const Multiaddr b_addr = b.listen();
    // Connected first, so that the three requests race on one connection.
    CO_ASSERT(a.swarm.dial(b_addr));
    auto connected = co_await next_of<p2p::ConnectionEstablished>(a.events);
    CO_ASSERT(connected);
    // None of the three requests carries a hint; all rely on the connection established above.
    for (int i = 0; i < 3; ++i) a.json.send_request(b.id(), message_from(a, std::to_string(i)));

    // b keeps the first two requests unanswered, so both of its stream slots stay busy while the
    // third arrives.
    std::vector<JsonInbound> held;
    for (int i = 0; i < 2; ++i) {
      auto in = co_await next_of<JsonInbound>(b.json_events);
      CO_ASSERT(in);
      held.push_back(std::move(*in));
    }
    auto refused = co_await next_of<p2p::OutboundRequestFailed>(a.json_events);
    CO_ASSERT(refused);
    // The refused third shows up at a as an OutboundRequestFailed, and its kind must be anything
    // but Timeout.
    EXPECT_NE(refused->error.kind, p2p::OutboundFailureKind::Timeout) << "refused at once, not timed out";
    for (auto& in : held) {
      EXPECT_TRUE(b.json.send_response(std::move(in.channel), message_from(b, "ok:" + in.request.message)).has_value());
    }
    // Both answered requests come back, neither of them is the refused one, and rfind from 0
    // checks for the "ok:" prefix.
    for (int i = 0; i < 2; ++i) {
      auto got = co_await next_of<JsonReceived>(a.json_events);
      CO_ASSERT(got);
      EXPECT_NE(got->request_id, refused->request_id);
      EXPECT_EQ(got->response.message.rfind("ok:", 0), 0u);
    }
    // Room again once the two are answered. The next request to reach the
    // program is this fourth one: the refused third never reached it.
    a.json.send_request(b.id(), message_from(a, "3"));
    auto fourth = co_await next_of<JsonInbound>(b.json_events);
    CO_ASSERT(fourth);
    EXPECT_EQ(fourth->request.message, "3") << "a third request must not reach the program";
  });
}

QuicNodeConfig json_bounded_to(std::size_t streams, std::chrono::milliseconds timeout = 10s) {
  // The timeout defaults to 10 s, long enough that the limit tests below never hit it.
  QuicNodeConfig config;
  config.json.max_concurrent_streams = streams;
  config.json.request_timeout = timeout;
  return config;
}

// Sends the messages "0", "1", ... at once; their request ids in that order.
std::vector<p2p::OutboundRequestId> send_numbered(QuicNode& from, const QuicNode& to, const Multiaddr& address,
                                                  int count) {
  // ids are kept in send order, so ids[i] belongs to message i.
  std::vector<p2p::OutboundRequestId> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(from.json.send_request(to.id(), message_from(from, std::to_string(i)), hint(address)));
  }
  return ids;
}

// The answers `node` receives for `count` requests, by request id; stops at
// the first failure, which the caller sees as a missing answer.
asio::awaitable<std::map<p2p::OutboundRequestId, std::string>> answers_of(QuicNode& node, std::size_t count) {
  // Loops until count answers are collected or next_of yields nothing. Keying by request id makes
  // the arrival order irrelevant.
  std::map<p2p::OutboundRequestId, std::string> answers;
  while (answers.size() < count) {
    auto e = co_await next_of<testsupport::JsonEvent>(node.json_events);
    if (!e) break;
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*e)) {
      ADD_FAILURE() << "request " << failed->request_id << " failed: " << p2p::debug_text(failed->error);
      break;
    }
    // Events of other kinds are skipped without counting toward count.
    if (auto* got = std::get_if<JsonReceived>(&*e)) answers.emplace(got->request_id, got->response.message);
  }
  co_return answers;
}

// Both sides allow two exchanges, and b holds the two it has before answering
// them: a third stream from a would be refused. a's other requests wait their
// turn instead and all get their answers.
TEST(SwarmQuic, RequestsBeyondOurOwnLimitWaitForAFreeStream) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With a's own limit at two, a never opens a third stream, so b never refuses; the other eight
    // requests wait inside a.
    QuicNode a(ex, json_bounded_to(2)), b(ex, json_bounded_to(2));
    const Multiaddr b_addr = b.listen();
    const auto ids = send_numbered(a, b, b_addr, 10);
    // All ten request ids must be distinct, or the answer map below would merge entries.
    EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
    // Five rounds of two. In each round, b takes the two open requests, checks that they are the
    // next pair in send order, and answers both, which frees a's slots for the next pair. For
    // example, round 2 must see "4" and "5".
    for (int pair = 0; pair < 5; ++pair) {
      std::vector<JsonInbound> held;
      std::set<std::string> asked;
      for (int i = 0; i < 2; ++i) {
        auto in = co_await next_of<JsonInbound>(b.json_events);
        CO_ASSERT(in);
        asked.insert(in->request.message);
        held.push_back(std::move(*in));
      }
      const std::set<std::string> expected = {std::to_string(2 * pair), std::to_string(2 * pair + 1)};
      EXPECT_EQ(asked, expected) << "waiting requests go out in the order they were sent";
      for (auto& in : held) {
        auto answered = b.json.send_response(std::move(in.channel), message_from(b, "ok:" + in.request.message));
        EXPECT_TRUE(answered.has_value());
      }
    }
    // Answers are collected only after every round; in the meantime they queue on a's channel.
    const auto answers = co_await answers_of(a, ids.size());
    CO_ASSERT(answers.size() == ids.size());
    // Each answer is checked against its own id, e.g. ids[3] must have the answer "ok:3".
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answers.at(ids[i]), "ok:" + std::to_string(i));
    // A single queued establishment at a means that all ten exchanges shared one connection.
    EXPECT_EQ(drain_connection_events(a.events).established, 1) << "one connection carried them all";
  });
}

// One exchange at a time, and a time-out long next to what a slowed-down
// exchange takes besides its answer's delay. Each answer takes an eighth of
// it, so the last of ten requests waits more than a whole time-out for its
// turn: it is answered because its time-out starts with its stream.
TEST(SwarmQuic, AWaitingRequestsTimeOutStartsWithItsStream) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr auto kTimeout = 2000ms;
    // With kTimeout at 2000 ms, each answer is delayed by 250 ms. The tenth request's stream opens
    // only after nine delayed answers, at least 2250 ms after sending, which is past one time-out.
    constexpr auto kAnswerDelay = kTimeout / 8;
    constexpr int kRequests = 10;
    QuicNode a(ex, json_bounded_to(1, kTimeout)), b(ex, json_bounded_to(1, kTimeout));
    const Multiaddr b_addr = b.listen();
    const auto sent = std::chrono::steady_clock::now();
    const auto ids = send_numbered(a, b, b_addr, kRequests);
    for (int i = 0; i < kRequests; ++i) {
      // With one stream allowed on both sides, b receives the requests one at a time in send
      // order.
      auto in = co_await next_of<JsonInbound>(b.json_events);
      CO_ASSERT(in);
      EXPECT_EQ(in->request.message, std::to_string(i));
      asio::steady_timer slow(ex, kAnswerDelay);
      co_await slow.async_wait(asio::use_awaitable);
      EXPECT_TRUE(b.json.send_response(std::move(in->channel), message_from(b, "ok")).has_value());
    }
    const auto answers = co_await answers_of(a, ids.size());
    EXPECT_EQ(answers.size(), ids.size());
    // The elapsed time confirms the premise: the whole run outlasted a single time-out, yet every
    // request was answered.
    EXPECT_GT(std::chrono::steady_clock::now() - sent, kTimeout) << "the last request waited longer than a time-out";
  });
}

// a allows one exchange; b holds the first request while three wait at a.
// Whichever side ends the connection, every waiting request fails.
asio::awaitable<void> close_with_requests_waiting(asio::any_io_executor ex, bool we_close) {
  // Only a is limited to one stream; b uses the defaults.
  QuicNode a(ex, json_bounded_to(1)), b(ex);
  const Multiaddr b_addr = b.listen();
  const auto ids = send_numbered(a, b, b_addr, 4);
  // Once b holds request 0, requests 1 to 3 are waiting inside a for the single slot.
  auto held = co_await next_of<JsonInbound>(b.json_events);
  CO_ASSERT(held);
  if (we_close) {
    EXPECT_TRUE(a.swarm.disconnect(b.id()));
  } else {
    b.swarm.close();
  }
  std::map<p2p::OutboundRequestId, p2p::OutboundFailureKind> failed;
  // Gathers one failure per request id. Any successful response aborts the test, because no
  // exchange may complete.
  while (failed.size() < ids.size()) {
    auto e = co_await next_of<testsupport::JsonEvent>(a.json_events);
    CO_ASSERT(e);
    CO_ASSERT(!std::holds_alternative<JsonReceived>(*e));
    if (auto* f = std::get_if<p2p::OutboundRequestFailed>(&*e)) failed.emplace(f->request_id, f->error.kind);
  }
  // The loop above only ends once all four requests have failed, including the held request 0, but
  // only the three waiting ones must have the kind ConnectionClosed.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(failed.at(ids[i]), p2p::OutboundFailureKind::ConnectionClosed) << "request " << i;
  }
}

TEST(SwarmQuic, WaitingRequestsFailWhenTheConnectionCloses) {
  // Each case gets its own run_until_done with fresh nodes, and SCOPED_TRACE labels any failure
  // with the case.
  for (const bool we_close : {true, false}) {
    SCOPED_TRACE(we_close ? "we close the connection" : "the peer shuts down");
    run_until_done([&](asio::any_io_executor ex) { return close_with_requests_waiting(ex, we_close); });
  }
}

TEST(SwarmQuic, RequestTimeOutOnEitherSide) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Long next to a slowed-down exchange, so that the request reaches b
    // before either side gives up.
    QuicNodeConfig short_timeout;
    // One second is the time-out used by whichever side gets this config.
    short_timeout.json.request_timeout = 1s;

    // The answering side's time-out: the program's answer comes too late.
    {
      QuicNode a(ex), b(ex, short_timeout);
      a.json.send_request(b.id(), message_from(a, "slow?"), hint(b.listen()));
      auto in = co_await next_of<JsonInbound>(b.json_events);
      CO_ASSERT(in);
      // b gives up on the inbound request it still holds, with the kind Timeout.
      auto timed_out = co_await next_of<p2p::InboundRequestFailed>(b.json_events);
      CO_ASSERT(timed_out);
      EXPECT_EQ(timed_out->error.kind, p2p::InboundFailureKind::Timeout);
      // Answering after the time-out fails, and the error hands back the unsent message: its
      // message field is the response text.
      auto late = b.json.send_response(std::move(in->channel), message_from(b, "too late"));
      CO_ASSERT(!late.has_value());
      EXPECT_EQ(late.error().message, "too late") << "the response is handed back";
      // a's request fails as well (its kind is not checked), and the connection itself stays up.
      auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.json_events);
      CO_ASSERT(failed);
      EXPECT_TRUE(a.swarm.is_connected(b.id()));
    }
    // The asking side's time-out: nobody answers in time.
    {
      // Now only a has the 1 s time-out. b holds the request unanswered until a reports Timeout
      // with the id that send_request returned.
      QuicNode a(ex, short_timeout), b(ex);
      const auto id = a.json.send_request(b.id(), message_from(a, "anyone?"), hint(b.listen()));
      auto in = co_await next_of<JsonInbound>(b.json_events);
      CO_ASSERT(in);
      auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.json_events);
      CO_ASSERT(failed);
      EXPECT_EQ(failed->request_id, id);
      EXPECT_EQ(failed->error.kind, p2p::OutboundFailureKind::Timeout);
    }
  });
}

TEST(SwarmQuic, UnsupportedProtocolGetsNaAndTheConnectionStaysUsable) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNodeConfig client_only;
    // b only sends JSON requests and does not accept them, so a's request is answered "na" and
    // fails as UnsupportedProtocols.
    client_only.json_support = p2p::ProtocolSupport::Outbound;
    QuicNode a(ex), b(ex, client_only);
    const Multiaddr b_addr = b.listen();

    a.json.send_request(b.id(), message_from(a, "hello?"), hint(b_addr));
    auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.json_events);
    CO_ASSERT(failed);
    EXPECT_EQ(failed->error.kind, p2p::OutboundFailureKind::UnsupportedProtocols);
    // No hint is passed, so this reuses the connection opened for a's failed request.
    auto raw = co_await a.swarm.new_stream(b.id(), std::string("/nope/1.0.0"));
    CO_ASSERT(!raw.has_value());
    EXPECT_EQ(raw.error().kind, p2p::StreamOpenError::Kind::ProtocolNotSupported);

    // The same connection carries the other direction's request.
    b.json.send_request(a.id(), message_from(b, "and you?"));
    auto in = co_await next_of<JsonInbound>(a.json_events);
    CO_ASSERT(in);
    EXPECT_TRUE(a.json.send_response(std::move(in->channel), message_from(a, "yes")).has_value());
    auto got = co_await next_of<JsonReceived>(b.json_events);
    CO_ASSERT(got);
    EXPECT_EQ(got->response.message, "yes");

    // Each node's queued events must show one establishment and no close.
    for (const auto* events : {&a.events, &b.events}) {
      const auto seen = drain_connection_events(*events);
      EXPECT_EQ(seen.established, 1) << "one connection served everything";
      EXPECT_EQ(seen.closed, 0);
    }
  });
}

TEST(SwarmQuic, PingAndIdentifyBetweenTwoNodes) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNodeConfig config_a, config_b;
    config_a.protocol_version = "tessivar/test/0";
    config_b.protocol_version = "corvane-bootstrap/1.0.0";
    QuicNode a(ex, config_a), b(ex, config_b);
    const Multiaddr a_addr = a.listen();
    const Multiaddr b_addr = b.listen();
    CO_ASSERT(b.swarm.dial(a_addr));

    // Once connected, each side receives the other's identify info: its configured protocol
    // version, public key, listen addresses, and the address at which it observes the receiver.
    auto at_b = co_await next_of<p2p::IdentifyReceived>(b.id_events);
    auto at_a = co_await next_of<p2p::IdentifyReceived>(a.id_events);
    CO_ASSERT(at_b && at_a);
    EXPECT_EQ(at_b->peer, a.id());
    EXPECT_EQ(at_b->info.protocol_version, "tessivar/test/0");
    EXPECT_EQ(at_b->info.agent_version, "corvane-test-agent/1.0");
    EXPECT_EQ(at_b->info.public_key, a.keys.public_key());
    EXPECT_EQ(at_b->info.listen_addrs, std::vector<Multiaddr>{a_addr});
    // b dialed from its listening socket, so a observes b at b_addr.
    EXPECT_EQ(at_b->info.observed_addr, b_addr);
    EXPECT_TRUE(contains(at_b->info.protocols, p2p::kIdentifyProtocol));
    EXPECT_TRUE(contains(at_b->info.protocols, p2p::kIdentifyPushProtocol));
    EXPECT_TRUE(contains(at_b->info.protocols, p2p::kPingProtocol));
    EXPECT_TRUE(contains(at_b->info.protocols, testsupport::kJsonProtocol));
    EXPECT_EQ(at_a->peer, b.id());
    EXPECT_EQ(at_a->info.protocol_version, "corvane-bootstrap/1.0.0");
    EXPECT_EQ(at_a->info.listen_addrs, std::vector<Multiaddr>{b_addr});
    EXPECT_EQ(at_a->info.observed_addr, a_addr);

    auto ping_at_a = co_await next_of<p2p::PingEvent>(a.ping_events);
    auto ping_at_b = co_await next_of<p2p::PingEvent>(b.ping_events);
    CO_ASSERT(ping_at_a && ping_at_b);
    EXPECT_EQ(ping_at_a->peer, b.id());
    EXPECT_EQ(ping_at_b->peer, a.id());
    // The streamed message reads error(), but gtest evaluates it only when the check fails, that
    // is, only when result holds an error.
    EXPECT_TRUE(ping_at_a->result.has_value()) << fmt::format("{}", ping_at_a->result.error());
    EXPECT_TRUE(ping_at_b->result.has_value()) << fmt::format("{}", ping_at_b->result.error());
  });
}


TEST(SwarmQuic, NewListenAddressIsPushedToConnectedPeers) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode a(ex), b(ex);
    const Multiaddr first = a.listen();
    CO_ASSERT(b.swarm.dial(first));
    // Each side pushes only to a peer whose answer listed the push protocol.
    auto b_known = co_await next_of<p2p::IdentifyReceived>(a.id_events);
    CO_ASSERT(b_known);
    auto initial = co_await next_of<p2p::IdentifyReceived>(b.id_events);
    CO_ASSERT(initial);
    EXPECT_EQ(initial->info.listen_addrs, std::vector<Multiaddr>{first});

    // Listening on a second loopback address changes a's listen set, and a pushes the change to b.
    const Multiaddr second = a.listen("127.0.0.2");
    auto pushed = co_await next_of<p2p::IdentifyPushed>(a.id_events);
    CO_ASSERT(pushed);
    EXPECT_EQ(pushed->peer, b.id());
    auto update = co_await next_of<p2p::IdentifyReceived>(b.id_events);
    CO_ASSERT(update);
    EXPECT_EQ(update->peer, a.id());
    const std::vector<Multiaddr> both = {first, second};
    // The pushed list holds both addresses in the order they were opened.
    EXPECT_EQ(update->info.listen_addrs, both);
    EXPECT_EQ(update->info.protocol_version, initial->info.protocol_version);
    // b's identify store keeps the pushed list, replacing the one from the initial exchange.
    auto known = b.identify.peer_info(a.id());
    CO_ASSERT(known);
    EXPECT_EQ(known->listen_addrs, both);
  });
}

}  // namespace
