/*
 * Tests the request-response behaviour with a text codec over an in-memory network. Each
 * TextNode's behaviour reports on rr_events, and a test awaits one event type at a time with
 * next_of. The cases cover how ids pair requests with answers, dropped and late channels, the
 * concurrency bound on inbound and outbound streams, queued requests failing when the connection
 * goes or never comes, unsupported protocols, undecodable requests, and the shared inbound memory
 * budget held through leases.
 */
#include "p2p/request_response/request_response.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../p2p_swarm/swarm_fixture.h"
#include "p2p/io/stream_io.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using swarmtest::next_of;
using swarmtest::Node;
using testsupport::run_until_done;

// Whole-stream text messages of at most 64 bytes.
struct TextCodec {
  using Request = std::string;
  using Response = std::string;
  // read_to_end is capped at this size, so a 65-byte message fails to decode;
  // UndecodableRequestNeverReachesTheProgram relies on that.
  static constexpr std::size_t kMax = 64;

  // A message is the whole stream up to its end; a read error is passed on unchanged as the
  // unexpected value.
  static asio::awaitable<p2p::IoResult<std::string>> read(p2p::Stream& s) {
    auto bytes = co_await p2p::read_to_end(s, kMax);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return std::string(bytes->begin(), bytes->end());
  }
  static asio::awaitable<p2p::IoResult<void>> write(p2p::Stream& s, std::string text) {
    // `text` is a by-value coroutine parameter, so it lives in the frame for the whole write and
    // the byte view over it stays valid.
    co_return co_await p2p::write_all(s, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Requests and responses use the same framing, so these four members only forward to the two
  // static helpers.
  asio::awaitable<p2p::IoResult<std::string>> read_request(p2p::Stream& s) { return read(s); }
  asio::awaitable<p2p::IoResult<std::string>> read_response(p2p::Stream& s) { return read(s); }
  asio::awaitable<p2p::IoResult<void>> write_request(p2p::Stream& s, std::string r) { return write(s, std::move(r)); }
  asio::awaitable<p2p::IoResult<void>> write_response(p2p::Stream& s, std::string r) { return write(s, std::move(r)); }
};
// Fails the build if TextCodec stops meeting the concept that RequestResponse requires.
static_assert(p2p::RequestResponseCodec<TextCodec>);

using Event = p2p::RequestResponseEvent<TextCodec>;
using Inbound = p2p::InboundRequest<std::string, std::string>;
using Received = p2p::ResponseReceived<std::string>;

// One node with the text protocol, its behaviour's events on their own channel.
struct TextNode : swarmtest::CodecNode<TextCodec> {
  TextNode(asio::any_io_executor ex, p2p::MemoryNetwork& net, p2p::RequestResponseConfig config = {},
           p2p::ProtocolSupport support = p2p::ProtocolSupport::Full)
      : CodecNode(ex, net, "/text/1.0", config, support) {}
};

// 300ms lets the late-answer test reach both the inbound and the outbound time-out quickly.
p2p::RequestResponseConfig short_timeout() {
  p2p::RequestResponseConfig c;
  c.request_timeout = 300ms;
  return c;
}

TEST(RequestResponse, RequestAndResponseTravelWithTheirIds) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net), b(ex, net);
    const auto b_addr = b.listen();
    std::string question = "ping?";
    // a has no connection to b yet; the request carries b's listen address, and the returned id is
    // what a's later ResponseReceived must match.
    const auto id = a.rr.send_request(b.keys.peer_id(), question, std::vector<p2p::Multiaddr>(1, b_addr));

    auto in = co_await next_of<Inbound>(b.rr_events);
    CO_ASSERT(in.has_value());
    EXPECT_EQ(in->peer, a.keys.peer_id());
    EXPECT_EQ(in->request, "ping?");
    EXPECT_TRUE(in->channel.is_open());
    // The channel is moved into send_response, and success comes back as an expected with a value.
    EXPECT_TRUE(b.rr.send_response(std::move(in->channel), "pong!").has_value());

    auto got = co_await next_of<Received>(a.rr_events);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->request_id, id);
    EXPECT_EQ(got->peer, b.keys.peer_id());
    EXPECT_EQ(got->response, "pong!");
    // b's ResponseSent carries b's own inbound id, which is checked against the InboundRequest
    // rather than against a's outbound id.
    auto sent = co_await next_of<p2p::ResponseSent>(b.rr_events);
    CO_ASSERT(sent.has_value());
    EXPECT_EQ(sent->request_id, in->request_id);
  });
}

TEST(RequestResponse, DroppedChannelSendsNothing) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net), b(ex, net);
    const auto b_addr = b.listen();
    std::string question = "anyone?";
    const auto id = a.rr.send_request(b.keys.peer_id(), question, std::vector<p2p::Multiaddr>(1, b_addr));
    {
      auto in = co_await next_of<Inbound>(b.rr_events);
      CO_ASSERT(in.has_value());
    }  // the channel goes unanswered here
    auto omitted = co_await next_of<p2p::InboundRequestFailed>(b.rr_events);
    CO_ASSERT(omitted.has_value());
    EXPECT_EQ(omitted->error.kind, p2p::InboundFailureKind::ResponseOmission);
    auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.rr_events);
    CO_ASSERT(failed.has_value());
    EXPECT_EQ(failed->request_id, id);
    EXPECT_NE(failed->error.kind, p2p::OutboundFailureKind::Timeout) << "the reset ends the request before its time-out";
  });
}

TEST(RequestResponse, AnswerAfterTheTimeOutIsHandedBack) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net, short_timeout()), b(ex, net, short_timeout());
    const auto b_addr = b.listen();
    std::string question = "slow?";
    // b never answers in time, so both b's inbound side and a's outbound side run into the 300ms
    // time-out.
    a.rr.send_request(b.keys.peer_id(), question, std::vector<p2p::Multiaddr>(1, b_addr));
    auto in = co_await next_of<Inbound>(b.rr_events);
    CO_ASSERT(in.has_value());
    auto timed_out = co_await next_of<p2p::InboundRequestFailed>(b.rr_events);
    CO_ASSERT(timed_out.has_value());
    EXPECT_EQ(timed_out->error.kind, p2p::InboundFailureKind::Timeout);
    EXPECT_FALSE(in->channel.is_open());
    // Once the time-out has closed the channel, send_response hands the unsent response back as
    // its error value, here "too late".
    auto late = b.rr.send_response(std::move(in->channel), "too late");
    CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error(), "too late");
    auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.rr_events);
    CO_ASSERT(failed.has_value());
  });
}

TEST(RequestResponse, InboundBeyondTheConcurrencyBoundIsRefused) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::RequestResponseConfig bounded;
    // Only b is bounded: it may run two inbound exchanges at once, while a is left unbounded.
    bounded.max_concurrent_streams = 2;
    TextNode a(ex, net), b(ex, net, bounded);
    const auto b_addr = b.listen();
    std::vector<p2p::OutboundRequestId> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(a.rr.send_request(b.keys.peer_id(), std::to_string(i), std::vector<p2p::Multiaddr>(1, b_addr)));
    }
    std::vector<Inbound> held;
    for (int i = 0; i < 2; ++i) {
      auto in = co_await next_of<Inbound>(b.rr_events);
      CO_ASSERT(in.has_value());
      held.push_back(std::move(*in));
    }
    // With two exchanges held open at b, the third stream is refused and a sees its request fail
    // while the other two are still pending.
    auto refused = co_await next_of<p2p::OutboundRequestFailed>(a.rr_events);
    CO_ASSERT(refused.has_value());
    for (auto& in : held) EXPECT_TRUE(b.rr.send_response(std::move(in.channel), "ok:" + in.request).has_value());
    for (int i = 0; i < 2; ++i) {
      auto got = co_await next_of<Received>(a.rr_events);
      CO_ASSERT(got.has_value());
      // Both responses belong to the two held requests, never to the refused one.
      EXPECT_NE(got->request_id, refused->request_id);
    }
    // Room again once the two are answered. The next request to reach the
    // program is this fourth one: the refused third never reached it.
    a.rr.send_request(b.keys.peer_id(), "3", std::vector<p2p::Multiaddr>(1, b_addr));
    auto fourth = co_await next_of<Inbound>(b.rr_events);
    CO_ASSERT(fourth.has_value());
    EXPECT_EQ(fourth->request, "3") << "a third request must not reach the program";
  });
}

// The default 10s time-out is far longer than the tests run, so only the bound shapes what
// happens.
p2p::RequestResponseConfig bounded_to(std::size_t streams, std::chrono::milliseconds timeout = 10s) {
  p2p::RequestResponseConfig c;
  c.max_concurrent_streams = streams;
  c.request_timeout = timeout;
  return c;
}

// Sends the requests "0", "1", ... at once; their ids in that order.
std::vector<p2p::OutboundRequestId> send_numbered(TextNode& from, const TextNode& to, const p2p::Multiaddr& address,
                                                  int count) {
  // Each id is pushed in send order, so ids[i] belongs to the request whose text is
  // std::to_string(i).
  std::vector<p2p::OutboundRequestId> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(from.rr.send_request(to.keys.peer_id(), std::to_string(i), std::vector<p2p::Multiaddr>(1, address)));
  }
  return ids;
}

// The answers `node` receives for `count` requests, by request id; stops at
// the first failure, which the caller sees as a missing answer.
asio::awaitable<std::map<p2p::OutboundRequestId, std::string>> answers_of(TextNode& node, std::size_t count) {
  // Loops until `count` answers are in. It stops early if the channel yields nothing or on the
  // first OutboundRequestFailed, which it records through ADD_FAILURE, and it skips every other
  // event type.
  std::map<p2p::OutboundRequestId, std::string> answers;
  while (answers.size() < count) {
    auto e = co_await next_of<Event>(node.rr_events);
    if (!e) break;
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*e)) {
      ADD_FAILURE() << "request " << failed->request_id << " failed: " << p2p::debug_text(failed->error);
      break;
    }
    if (auto* got = std::get_if<Received>(&*e)) answers.emplace(got->request_id, got->response);
  }
  co_return answers;
}

// Both sides allow two exchanges. b holds the two it has before answering
// them, so a third stream from a would find b's bound reached and be
// refused; instead a's later requests wait and go out in order.
TEST(RequestResponse, OutboundBeyondTheBoundWaitsForAFreeSlot) {
  // Answering each pair frees a's two slots, and the next two queued requests go out; for example,
  // pair 3 expects "6" and "7".
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net, bounded_to(2)), b(ex, net, bounded_to(2));
    const auto b_addr = b.listen();
    const auto ids = send_numbered(a, b, b_addr, 10);
    // Every one of the ten requests got a distinct id.
    EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());

    for (int pair = 0; pair < 5; ++pair) {
      std::vector<Inbound> held;
      std::set<std::string> asked;
      for (int i = 0; i < 2; ++i) {
        auto in = co_await next_of<Inbound>(b.rr_events);
        CO_ASSERT(in.has_value());
        asked.insert(in->request);
        held.push_back(std::move(*in));
      }
      const std::set<std::string> expected = {std::to_string(2 * pair), std::to_string(2 * pair + 1)};
      EXPECT_EQ(asked, expected) << "queued requests go out in the order they were sent";
      for (auto& in : held) EXPECT_TRUE(b.rr.send_response(std::move(in.channel), "ok:" + in.request).has_value());
    }

    // a's events were queued on its channel while b answered, so they are all collected here after
    // the five rounds.
    const auto answers = co_await answers_of(a, ids.size());
    CO_ASSERT(answers.size() == ids.size());
    // The answer to request i must be "ok:" followed by i, which checks both the pairing by id and
    // the order of sending.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answers.at(ids[i]), "ok:" + std::to_string(i));
  });
}

// How the connection to b ends in queue_until: a disconnects, b shuts down after the first request
// arrives, or b is closed before any dial.
enum class Ending { WeClose, PeerShutsDown, NeverConnects };

// a allows one exchange; b holds the first request unanswered while three
// more wait at a. When the connection goes, or never comes, every request
// ends in a failure: none is left waiting.
asio::awaitable<void> queue_until(asio::any_io_executor ex, Ending ending) {
  // With a bound of 1, the first request occupies a's only slot while the other three wait at a.
  p2p::MemoryNetwork net;
  TextNode a(ex, net, bounded_to(1)), b(ex, net);
  const auto b_addr = b.listen();
  // Closing b's swarm before anything is sent makes every dial fail, so no Inbound ever reaches b.
  if (ending == Ending::NeverConnects) b.swarm.close();
  const auto ids = send_numbered(a, b, b_addr, 4);
  std::optional<Inbound> held;
  if (ending != Ending::NeverConnects) {
    held = co_await next_of<Inbound>(b.rr_events);
    CO_ASSERT(held.has_value());
    if (ending == Ending::WeClose) {
      EXPECT_TRUE(a.swarm.disconnect(b.keys.peer_id()));
    } else {
      b.swarm.close();
    }
  }
  std::map<p2p::OutboundRequestId, p2p::OutboundFailureKind> failed;
  while (failed.size() < ids.size()) {
    auto e = co_await next_of<Event>(a.rr_events);
    CO_ASSERT(e.has_value());
    // Each event must be a failure or some other kind; a response at this point means a request
    // was answered after the connection went.
    CO_ASSERT(!std::holds_alternative<Received>(*e));
    if (auto* f = std::get_if<p2p::OutboundRequestFailed>(&*e)) failed.emplace(f->request_id, f->error.kind);
  }
  const auto expected = ending == Ending::NeverConnects ? p2p::OutboundFailureKind::DialFailure
                                                        : p2p::OutboundFailureKind::ConnectionClosed;
  // Starts at 1: only the three queued requests must carry the expected kind. The first, already
  // on a stream, only has to fail somehow.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(failed.at(ids[i]), expected) << "request " << i;
}

TEST(RequestResponse, QueuedRequestsFailWhenTheConnectionGoes) {
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {{"we close the connection", Ending::WeClose},
               {"the peer shuts down", Ending::PeerShutsDown},
               {"the peer cannot be reached", Ending::NeverConnects}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on its own event loop, and SCOPED_TRACE tags any failure with the case's
    // name.
    run_until_done([&](asio::any_io_executor ex) { return queue_until(ex, c.ending); });
  }
}

TEST(RequestResponse, UnsupportedProtocolFailsAndTheConnectionStays) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net);
    // b speaks the protocol only as a client, so it answers "na".
    TextNode b(ex, net, {}, p2p::ProtocolSupport::Outbound);
    const auto b_addr = b.listen();
    std::string question = "hello?";
    a.rr.send_request(b.keys.peer_id(), question, std::vector<p2p::Multiaddr>(1, b_addr));
    auto failed = co_await next_of<p2p::OutboundRequestFailed>(a.rr_events);
    CO_ASSERT(failed.has_value());
    EXPECT_EQ(failed->error.kind, p2p::OutboundFailureKind::UnsupportedProtocols);
    EXPECT_TRUE(a.swarm.is_connected(b.keys.peer_id()));
  });
}

TEST(RequestResponse, UndecodableRequestNeverReachesTheProgram) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    TextNode a(ex, net), b(ex, net);
    const auto b_addr = b.listen();
    // 65 bytes is one past kMax, so b's read fails, surfacing as an Io inbound failure.
    const std::string oversized(TextCodec::kMax + 1, 'x');
    a.rr.send_request(b.keys.peer_id(), oversized, std::vector<p2p::Multiaddr>(1, b_addr));
    auto failed = co_await next_of<p2p::InboundRequestFailed>(b.rr_events);
    CO_ASSERT(failed.has_value());
    EXPECT_EQ(failed->error.kind, p2p::InboundFailureKind::Io);
    // Nothing more is queued on b's channel at this point, so no InboundRequest was delivered for
    // the oversized message.
    EXPECT_FALSE(b.rr_events.try_next().has_value());
    auto refused = co_await next_of<p2p::OutboundRequestFailed>(a.rr_events);
    CO_ASSERT(refused.has_value());
  });
}

TEST(InboundBudget, ReservationsStayWithinBothLimitsAndGoBackWithTheLease) {
  // Trace: a holds 50, then 11 more would reach 61 past the 60 per peer, while 10 reaches exactly
  // 60. b's 41 would bring the total to 101 past 100, while 40 makes exactly 100. The moved-to
  // lease keeps the 40 without counting it twice, and leaving the scope returns every lease's
  // bytes.
  auto budget = p2p::InboundBudget::create({.total_bytes = 100, .per_peer_bytes = 60});
  const auto a = p2p::Keypair::generate_ed25519().peer_id();
  const auto b = p2p::Keypair::generate_ed25519().peer_id();
  {
    auto from_a = budget->lease(a);
    EXPECT_TRUE(from_a.reserve(50));
    EXPECT_FALSE(from_a.reserve(11)) << "past what one peer may hold";
    EXPECT_TRUE(from_a.reserve(10));
    auto again_a = budget->lease(a);
    EXPECT_FALSE(again_a.reserve(1)) << "the peer's other exchanges count too";
    auto from_b = budget->lease(b);
    EXPECT_FALSE(from_b.reserve(41)) << "past the total of all peers";
    EXPECT_TRUE(from_b.reserve(40));
    EXPECT_EQ(budget->used(), 100u);
    EXPECT_EQ(budget->used_by(a), 60u);
    auto moved = std::move(from_b);
    EXPECT_EQ(moved.held(), 40u);
    EXPECT_EQ(budget->used_by(b), 40u);
  }
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(budget->used_by(a), 0u);
  EXPECT_EQ(budget->used_by(b), 0u);
}

// Waits until `budget` holds at most `bytes`: a lease goes back when its
// exchange's task ends, just after the exchange's last event.
asio::awaitable<bool> budget_drops_to(p2p::InboundBudget& budget, std::size_t bytes) {
  // Polls every 10ms up to 1000 times, about ten seconds in all, and gives false if usage never
  // falls to `bytes`.
  for (int i = 0; i < 1000; ++i) {
    if (budget.used() <= bytes) co_return true;
    asio::steady_timer tick(co_await asio::this_coro::executor, 10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// The server may hold 100 bytes of one peer's requests and 150 bytes of all
// peers' together; requests of 60 bytes are held unanswered.
TEST(RequestResponse, InboundBeyondTheMemoryBudgetIsReset) {
  // Trace: a's first 60 bytes are held; its second would make 120, past the 100 per peer. c's 60
  // brings the total to 120; d's would make 180, past the 150 in all. After a's answer the total
  // falls to c's 60, so d's 60 fits at 120.
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    p2p::RequestResponseConfig budgeted;
    const auto budget = p2p::InboundBudget::create({.total_bytes = 150, .per_peer_bytes = 100});
    budgeted.inbound_budget = budget;
    TextNode server(ex, net, budgeted), a(ex, net), c(ex, net), d(ex, net);
    const auto address = server.listen();
    const std::string sixty(60, 'x');
    const auto send = [&](TextNode& from) {
      return from.rr.send_request(server.keys.peer_id(), sixty, std::vector<p2p::Multiaddr>(1, address));
    };
    const auto expect_reset = [&](TextNode& from) -> asio::awaitable<void> {
      auto refused = co_await next_of<p2p::InboundRequestFailed>(server.rr_events);
      CO_ASSERT(refused.has_value());
      EXPECT_EQ(refused->peer, from.keys.peer_id());
      // The refusal message must name the budget, which tells this reset apart from other inbound
      // failures.
      EXPECT_NE(refused->error.message.find("budget"), std::string::npos) << refused->error.message;
      auto failed = co_await next_of<p2p::OutboundRequestFailed>(from.rr_events);
      CO_ASSERT(failed.has_value());
    };

    send(a);
    auto held_a = co_await next_of<Inbound>(server.rr_events);
    CO_ASSERT(held_a.has_value());
    send(a);
    co_await expect_reset(a);  // 120 bytes from a

    send(c);
    auto held_c = co_await next_of<Inbound>(server.rr_events);
    CO_ASSERT(held_c.has_value());
    send(d);
    co_await expect_reset(d);  // 180 bytes in all, though d holds nothing

    EXPECT_TRUE(server.rr.send_response(std::move(held_a->channel), "done").has_value());
    // A lease is returned only when its exchange's task ends, after the response event, so sending
    // d's request before this wait could still find 120 bytes in use and be reset.
    CO_ASSERT(co_await budget_drops_to(*budget, sixty.size()));
    const auto id = send(d);
    auto held_d = co_await next_of<Inbound>(server.rr_events);
    CO_ASSERT(held_d.has_value());
    EXPECT_EQ(held_d->peer, d.keys.peer_id());
    EXPECT_TRUE(server.rr.send_response(std::move(held_d->channel), "done").has_value());
    auto got = co_await next_of<Received>(d.rr_events);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->request_id, id);
  });
}

}  // namespace
