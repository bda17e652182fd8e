// Our whole node (swarm, identify, ping, "/json-message/1.0") against the
// js-libp2p peer of tests/interop, in both directions: identify, one JSON
// message each way, "na" for a protocol the other side lacks on a connection
// that stays usable, and identify pushes.

#include <gtest/gtest.h>

#include "../p2p_swarm/swarm_fixture.h"
#include "support/co_assert.h"
#include "support/js_peer.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using corvane::JsonMessage;
using p2p::Multiaddr;
using swarmtest::next_of;
using testsupport::JsonInbound;
using testsupport::JsonReceived;
using testsupport::JsPeer;
using testsupport::QuicNode;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  // Linear search over short lists such as listen addresses and protocol names.
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> texts(const nlohmann::json& array) {
  std::vector<std::string> out;
  // Reads a JSON array of strings; nlohmann's `get<std::string>` throws if an element is not a
  // string.
  for (const auto& a : array) out.push_back(a.get<std::string>());
  return out;
}

// Matches the js peer's reply to a command: the event `name`, or an error.
// Matchers are kept in named values before awaiting: g++ 12 destroys a
// temporary passed to a coroutine twice.
std::function<bool(const nlohmann::json&)> reply(std::string name) {
  return [name](const nlohmann::json& j) {
    const auto event = j.value("event", "");
    // An error whose "cmd" is "json_request" does not count as a reply, so only errors from other
    // commands end the wait. Callers then test "event" to tell success from failure.
    return event == name || (event == "error" && j.value("cmd", "") != "json_request");
  };
}

// Matches the js peer's report of identifying `peer`.
std::function<bool(const nlohmann::json&)> identify_of(const p2p::PeerId& peer) {
  // The peer ID is rendered once and captured by value, so the matcher outlives `peer`.
  return [id = peer.to_string()](const nlohmann::json& j) {
    return j.value("event", "") == "identify" && j.value("peer_id", "") == id;
  };
}

// The js peer's listen address without its /p2p/ suffix, as identify lists it.
std::string bare(const std::string& address) { return Multiaddr::parse(address)->without_peer_id().to_string(); }

// What our identify learned of the js peer: js-libp2p's protocol and agent
// versions and its listen address.
void expect_js_identity(const p2p::IdentifyReceived& theirs, const JsPeer& js) {
  EXPECT_EQ(theirs.peer.to_string(), js.peer_id);
  EXPECT_EQ(theirs.info.protocol_version, "ipfs/0.1.0");
  EXPECT_TRUE(theirs.info.agent_version.starts_with("js-libp2p/")) << theirs.info.agent_version;
  // Listen addresses are compared as text, with the js address stripped by `bare` to the form
  // identify reports.
  std::vector<std::string> addrs;
  for (const auto& a : theirs.info.listen_addrs) addrs.push_back(a.to_string());
  EXPECT_TRUE(contains(addrs, bare(js.addrs.front()))) << fmt::format("{}", fmt::join(addrs, " "));
}

// What the js peer's identify learned of our node.
void expect_our_identity(const nlohmann::json& report, const Multiaddr& our_addr) {
  // Expects the versions our node announces, and our listen address exactly as listen() returned
  // it.
  EXPECT_EQ(report["protocol_version"], "corvane-test/1.0");
  EXPECT_EQ(report["agent_version"], "corvane-test-agent/1.0");
  EXPECT_TRUE(contains(texts(report["listen_addrs"]), our_addr.to_string())) << report.dump();
}

TEST(SwarmInterop, JsPeerIdentifiesUsSendsJsonAndSurvivesNa) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode ours(ex);
    // listen() returns the address without a peer ID; `target` adds /p2p/ so the js peer can dial
    // and check who answers.
    const Multiaddr our_addr = ours.listen();
    auto js = co_await JsPeer::start();
    CO_ASSERT(js);
    const std::string target = our_addr.with_peer_id(ours.id()).to_string();

    // The js peer dials us and runs identify; as the dialer it learns our protocols.
    js->send({{"cmd", "identify"}, {"addr", target}});
    const auto identified_match = reply("identified");
    auto identified = co_await js->next(identified_match);
    CO_ASSERT(identified);
    // EXPECT prints the whole reply on failure, then CO_ASSERT stops before reading fields that an
    // error reply lacks.
    EXPECT_EQ((*identified)["event"], "identified") << identified->dump();
    CO_ASSERT((*identified)["event"] == "identified");
    expect_our_identity(*identified, our_addr);
    EXPECT_TRUE(contains(texts((*identified)["protocols"]), testsupport::kJsonProtocol)) << identified->dump();

    // And we identified the js peer on the same connection.
    auto theirs = co_await next_of<p2p::IdentifyReceived>(ours.id_events);
    CO_ASSERT(theirs);
    expect_js_identity(*theirs, *js);

    // The message is a JSON document carried as a string field inside the command.
    js->send({{"cmd", "json"}, {"addr", target}, {"message", "{\"command\":\"GET_CAPABILITIES\"}"}});
    // The inbound event carries the response channel, which must be moved into send_response so
    // the js peer gets its json_response.
    auto in = co_await next_of<JsonInbound>(ours.json_events);
    CO_ASSERT(in);
    EXPECT_EQ(in->peer.to_string(), js->peer_id);
    EXPECT_EQ(in->request.from, js->peer_id);
    EXPECT_EQ(in->request.message, "{\"command\":\"GET_CAPABILITIES\"}");
    EXPECT_TRUE(in->request.send_time_ms.has_value());
    auto answer = JsonMessage::create(ours.id().to_string(), "{\"status\":\"success\"}");
    EXPECT_TRUE(ours.json.send_response(std::move(in->channel), std::move(answer)).has_value());
    const auto response_match = reply("json_response");
    auto response = co_await js->next(response_match);
    CO_ASSERT(response);
    EXPECT_EQ((*response)["event"], "json_response") << response->dump();
    CO_ASSERT((*response)["event"] == "json_response");
    EXPECT_EQ((*response)["response"]["from"], ours.id().to_string());
    EXPECT_EQ((*response)["response"]["message"], "{\"status\":\"success\"}");

    // The matcher waits for "opened", but an error also ends the wait; here the error is the
    // expected outcome.
    js->send({{"cmd", "open"}, {"addr", target}, {"protocol", "/not-ours/1.0.0"}});
    const auto refused_match = reply("opened");
    auto refused = co_await js->next(refused_match);
    CO_ASSERT(refused);
    EXPECT_EQ((*refused)["event"], "error") << refused->dump();
    // js-libp2p reports our "na" as a failed protocol selection.
    EXPECT_NE(refused->value("error", "").find("could not negotiate /not-ours/1.0.0"), std::string::npos)
        << refused->dump();

    // A ping and a second identify after the refusal show the connection still carries new
    // streams.
    js->send({{"cmd", "ping"}, {"addr", target}});
    const auto pong_match = reply("ping");
    auto pong = co_await js->next(pong_match);
    CO_ASSERT(pong);
    EXPECT_EQ((*pong)["event"], "ping") << pong->dump();
    js->send({{"cmd", "identify"}, {"addr", target}});
    const auto again_match = reply("identified");
    auto again = co_await js->next(again_match);
    CO_ASSERT(again);
    EXPECT_EQ((*again)["event"], "identified") << again->dump();

    // Drains the queued swarm events without waiting. Exactly one ConnectionEstablished means
    // every command above reused the same connection.
    int established = 0;
    for (auto e = ours.events.try_next(); e; e = ours.events.try_next()) {
      if (std::holds_alternative<p2p::ConnectionEstablished>(*e)) ++established;
      EXPECT_FALSE(std::holds_alternative<p2p::ConnectionClosed>(*e)) << "the connection survives the refusal";
    }
    EXPECT_EQ(established, 1);
  });
}

TEST(SwarmInterop, WeIdentifyTheJsPeerSendJsonAndSurviveNa) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode ours(ex);
    const Multiaddr our_addr = ours.listen();
    auto js = co_await JsPeer::start();
    CO_ASSERT(js);
    // The js peer's first address includes its /p2p/ suffix, from which its peer ID is taken.
    auto js_addr = Multiaddr::parse(js->addrs.front());
    CO_ASSERT(js_addr);
    const auto js_peer = js_addr->peer_id();
    CO_ASSERT(js_peer);

    // The first request passes the dial address explicitly, while the later one at "still there?"
    // passes none and relies on the open connection.
    ours.json.send_request(*js_peer, JsonMessage::create(ours.id().to_string(), "hello js"),
                           std::vector<Multiaddr>(1, *js_addr));
    auto got = co_await next_of<JsonReceived>(ours.json_events);
    CO_ASSERT(got);
    EXPECT_EQ(got->peer, *js_peer);
    EXPECT_EQ(got->response.from, js->peer_id);
    // The js peer answers each request with its message prefixed by "echo:".
    EXPECT_EQ(got->response.message, "echo:hello js");
    const std::string json_request = "json_request";
    auto seen = co_await js->next_event(json_request);
    CO_ASSERT(seen);
    EXPECT_EQ((*seen)["peer_id"], ours.id().to_string());
    EXPECT_EQ((*seen)["request"]["message"], "hello js");

    auto theirs = co_await next_of<p2p::IdentifyReceived>(ours.id_events);
    CO_ASSERT(theirs);
    expect_js_identity(*theirs, *js);
    // The push protocol listed here is what lets our node send identify pushes, as the third test
    // relies on.
    EXPECT_TRUE(contains(theirs->info.protocols, p2p::kIdentifyPushProtocol));
    EXPECT_TRUE(contains(theirs->info.protocols, testsupport::kJsonProtocol));
    // The js peer identified us in turn.
    const auto us_match = identify_of(ours.id());
    auto us = co_await js->next(us_match);
    CO_ASSERT(us);
    expect_our_identity(*us, our_addr);

    // The js side answers "na", which surfaces as ProtocolNotSupported rather than as a dropped
    // connection.
    auto refused = co_await ours.swarm.new_stream(*js_peer, std::string("/not-theirs/1.0.0"));
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().kind, p2p::StreamOpenError::Kind::ProtocolNotSupported);
    ours.json.send_request(*js_peer, JsonMessage::create(ours.id().to_string(), "still there?"));
    auto after = co_await next_of<JsonReceived>(ours.json_events);
    CO_ASSERT(after);
    EXPECT_EQ(after->response.message, "echo:still there?");
    // No ping is requested here: the test waits for the ping event our node emits for this
    // connection and expects it to have succeeded.
    auto pinged = co_await next_of<p2p::PingEvent>(ours.ping_events);
    CO_ASSERT(pinged);
    EXPECT_TRUE(pinged->result.has_value()) << fmt::format("{}", pinged->result.error());
    EXPECT_TRUE(ours.swarm.is_connected(*js_peer));
    for (auto e = ours.events.try_next(); e; e = ours.events.try_next()) {
      EXPECT_FALSE(std::holds_alternative<p2p::ConnectionClosed>(*e)) << "the connection survives the refusal";
    }
  });
}

TEST(SwarmInterop, IdentifyPushesGoBothWays) {
  SKIP_WITHOUT_JS_PEER();
  testsupport::run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicNode ours(ex);
    const Multiaddr first = ours.listen();
    auto js = co_await JsPeer::start();
    CO_ASSERT(js);
    // This time the js peer opens the connection, and both sides identify over it.
    js->send({{"cmd", "dial"}, {"addr", first.with_peer_id(ours.id()).to_string()}});
    const auto dialed_match = reply("dialed");
    auto dialed = co_await js->next(dialed_match);
    CO_ASSERT(dialed);
    EXPECT_EQ((*dialed)["event"], "dialed") << dialed->dump();
    CO_ASSERT((*dialed)["event"] == "dialed");
    // Both sides must have identified each other to know the other takes pushes.
    auto initial = co_await next_of<p2p::IdentifyReceived>(ours.id_events);
    CO_ASSERT(initial);
    const auto identified_match = identify_of(ours.id());
    auto identified = co_await js->next(identified_match);
    CO_ASSERT(identified);

    // Ours to js: a new listen address.
    const Multiaddr second = ours.listen("127.0.0.2");
    auto pushed = co_await next_of<p2p::IdentifyPushed>(ours.id_events);
    CO_ASSERT(pushed);
    EXPECT_EQ(pushed->peer.to_string(), js->peer_id);
    // Captures by reference and waits for the js report that lists the new address, skipping
    // earlier ones. The first address must still be there, so the push carries the full list.
    const std::function<bool(const nlohmann::json&)> updated_match = [&](const nlohmann::json& j) {
      return j.value("event", "") == "identify" && j.value("peer_id", "") == ours.id().to_string() &&
             contains(texts(j["listen_addrs"]), second.to_string());
    };
    auto updated = co_await js->next(updated_match);
    CO_ASSERT(updated);
    EXPECT_TRUE(contains(texts((*updated)["listen_addrs"]), first.to_string())) << updated->dump();

    // Js to ours: a new protocol; its push carries no public key.
    js->send({{"cmd", "handle"}, {"protocol", "/late/1.0.0"}});
    const auto handling_match = reply("handling");
    auto handling = co_await js->next(handling_match);
    CO_ASSERT(handling);
    EXPECT_EQ((*handling)["event"], "handling") << handling->dump();
    CO_ASSERT((*handling)["event"] == "handling");
    std::optional<p2p::IdentifyReceived> update;
    // IdentifyReceived events from before the push lack "/late/1.0.0" and are skipped until one
    // lists it.
    while (!update) {
      auto e = co_await next_of<p2p::IdentifyReceived>(ours.id_events);
      CO_ASSERT(e);
      if (contains(e->info.protocols, "/late/1.0.0")) update = std::move(*e);
    }
    EXPECT_EQ(update->peer.to_string(), js->peer_id);
    // The push carried no key, yet the update must match the first identify's agent version and
    // key, so fields absent from a push keep their earlier values.
    EXPECT_EQ(update->info.agent_version, initial->info.agent_version);
    EXPECT_EQ(update->info.public_key, initial->info.public_key);
  });
}

}  // namespace
