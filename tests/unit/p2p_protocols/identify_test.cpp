/*
 * Tests the identify protocol on nodes joined through an in-memory network. Each IdentifyNode
 * pairs a swarm Node with an Identify service that reports IdentifyReceived, IdentifySent and
 * IdentifyError events into a channel, which the test awaits with next_of. The tests cover the
 * exchange after a dial, answers or pushes that carry another peer's key, an announced length over
 * the limit, and partial pushes merging into stored info. They also cover the message encoding and
 * its decode failures. Some peers are plain Nodes whose stream handlers write hand-built bytes.
 */
#include "p2p/identify/identify.h"

#include <gtest/gtest.h>

#include "../p2p_swarm/swarm_fixture.h"
#include "p2p/encoding/varint.h"
#include "p2p/identify/identify.pb.h"
#include "p2p/io/length_prefixed.h"
#include "p2p/io/stream_io.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using swarmtest::next_of;
using swarmtest::Node;
using testsupport::run_until_done;

struct IdentifyNode : Node {
  // Members are built in declaration order, so id_events exists before identify takes a sink from
  // it; swapping the two declarations would hand identify a sink into an unbuilt channel.
  IdentifyNode(asio::any_io_executor ex, p2p::MemoryNetwork& net, std::string protocol_version)
      : Node(ex, net),
        id_events(ex),
        identify(swarm, p2p::IdentifyConfig{std::move(protocol_version), "test-agent/1.0", 5s},
                 id_events.sink<p2p::IdentifyEvent>()) {}
  p2p::EventChannel<p2p::IdentifyEvent> id_events;
  p2p::Identify identify;
};

TEST(Identify, EachSideLearnsTheOthersVersionsAddressesAndProtocols) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    // The two nodes use different protocol versions, so each side's received info shows which peer
    // it came from.
    IdentifyNode a(ex, net, "tessivar/c/1"), b(ex, net, "quillon/1.0");
    const auto a_addr = a.listen();
    const auto b_addr = b.listen();
    // Only b dials, yet both sides must end up identified, so identify runs in both directions
    // over one connection.
    CO_ASSERT(b.swarm.dial(a_addr));

    auto at_b = co_await next_of<p2p::IdentifyReceived>(b.id_events);
    // a both answers b and asks it, in either order.
    std::optional<p2p::IdentifyReceived> at_a;
    bool a_answered = false;
    // a's events can arrive as a received record and a sent answer in either order; the loop waits
    // for both and fails on any error event.
    while (!at_a || !a_answered) {
      auto e = co_await next_of<p2p::IdentifyEvent>(a.id_events);
      CO_ASSERT(e.has_value());
      if (auto* r = std::get_if<p2p::IdentifyReceived>(&*e)) at_a = std::move(*r);
      if (std::holds_alternative<p2p::IdentifySent>(*e)) a_answered = true;
      CO_ASSERT(!std::holds_alternative<p2p::IdentifyError>(*e));
    }
    CO_ASSERT(at_b.has_value());
    EXPECT_EQ(at_b->peer, a.keys.peer_id());
    EXPECT_EQ(at_b->info.protocol_version, "tessivar/c/1");
    EXPECT_EQ(at_b->info.agent_version, "test-agent/1.0");
    EXPECT_EQ(at_b->info.public_key, a.keys.public_key());
    EXPECT_EQ(at_b->info.listen_addrs, std::vector<p2p::Multiaddr>{a_addr});
    EXPECT_EQ(at_b->info.observed_addr, b_addr) << "a sees b on b's listening address";
    const auto& protocols = at_b->info.protocols;
    // The node advertises both identify protocols, the query and the push.
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/id/1.0.0"), protocols.end());
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/id/push/1.0.0"), protocols.end());

    EXPECT_EQ(at_a->peer, b.keys.peer_id());
    EXPECT_EQ(at_a->info.protocol_version, "quillon/1.0");
    EXPECT_EQ(at_a->info.listen_addrs, std::vector<p2p::Multiaddr>{b_addr});
  });
}

// Answers identify with a message about another key: the asker must refuse it.
TEST(Identify, AnswerWithAnotherPeersKeyIsRefused) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    IdentifyNode a(ex, net, "honest/1");
    Node liar(ex, net);
    const auto impostor = p2p::Keypair::generate_ed25519();
    // The liar answers identify with a message carrying a freshly made key, not its own, framed
    // with a length prefix like a real answer.
    liar.swarm.set_stream_handler(std::string(p2p::kIdentifyProtocol),
                                  [&impostor](p2p::InboundStream in) -> asio::awaitable<void> {
                                    p2p::IdentifyInfo info;
                                    info.public_key = impostor.public_key();
                                    const auto bytes = p2p::encode_identify(info);
                                    (void)co_await p2p::write_length_prefixed(*in.stream, bytes);
                                    (void)co_await in.stream->close_write();
                                  });
    CO_ASSERT(a.swarm.dial(liar.listen()));
    auto error = co_await next_of<p2p::IdentifyError>(a.id_events);
    CO_ASSERT(error.has_value());
    EXPECT_EQ(error->peer, liar.keys.peer_id());
    // The error is attributed to the connected peer's ID, not to the key inside the message.
    EXPECT_NE(error->message.find("does not match"), std::string::npos) << error->message;
  });
}

TEST(Identify, OversizedAnswerIsRefusedBeforeItIsRead) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    IdentifyNode a(ex, net, "honest/1");
    Node big(ex, net);
    big.swarm.set_stream_handler(std::string(p2p::kIdentifyProtocol), [](p2p::InboundStream in) -> asio::awaitable<void> {
      // Announces 1 MiB, sends a little.
      auto prefix = p2p::encode_uvarint(1 << 20);
      // 100 zero bytes follow a prefix announcing 1 << 20 bytes, and then the stream closes, so a
      // reader that waited for the full body would see an early end instead of the limit error.
      prefix.resize(prefix.size() + 100, 0);
      (void)co_await p2p::write_all(*in.stream, prefix);
      (void)co_await in.stream->close_write();
    });
    CO_ASSERT(a.swarm.dial(big.listen()));
    auto error = co_await next_of<p2p::IdentifyError>(a.id_events);
    CO_ASSERT(error.has_value());
    EXPECT_NE(error->message.find("exceeds the limit"), std::string::npos) << error->message;
    // A refused identify answer leaves the connection itself open.
    EXPECT_TRUE(a.swarm.is_connected(big.keys.peer_id()));
  });
}

// Sends one raw push message from `from` to `to` on a fresh stream.
asio::awaitable<bool> push_raw(IdentifyNode& from, const p2p::PeerId& to, p2p::identify::pb::Identify msg) {
  // The stream is opened on the push protocol, so the receiver handles the message as an
  // unsolicited update rather than as an answer to its own query.
  auto s = co_await from.swarm.new_stream(to, std::string(p2p::kIdentifyPushProtocol));
  if (!s) co_return false;
  const auto text = msg.SerializeAsString();
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto written = co_await p2p::write_length_prefixed(**s, bytes);
  // close_write runs only if the write succeeded, and any failure along the way turns into false.
  if (written) written = co_await (*s)->close_write();
  co_return written.has_value();
}

TEST(Identify, PushedUpdatesMergeIntoWhatWeKnow) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    IdentifyNode a(ex, net, "listener/1"), b(ex, net, "pusher/1");
    CO_ASSERT(b.swarm.dial(a.listen()));
    // The first event at a comes from the ordinary exchange after b dials, and gives the baseline
    // the push must merge into.
    auto first = co_await next_of<p2p::IdentifyReceived>(a.id_events);
    CO_ASSERT(first.has_value());
    CO_ASSERT(first->peer == b.keys.peer_id());

    // An update without a key, as js-libp2p pushes it: what it leaves out stays.
    const auto moved_to = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/7001/quic-v1");
    // Only agentVersion and one listen address are set, with no public key; the address travels in
    // its binary multiaddr form.
    p2p::identify::pb::Identify partial;
    partial.set_agentversion("pusher-agent/2");
    const auto moved_bytes = moved_to.to_bytes();
    partial.add_listenaddrs(std::string(moved_bytes.begin(), moved_bytes.end()));
    const bool partial_sent = co_await push_raw(b, a.keys.peer_id(), partial);
    CO_ASSERT(partial_sent);
    auto merged = co_await next_of<p2p::IdentifyReceived>(a.id_events);
    CO_ASSERT(merged.has_value());
    EXPECT_EQ(merged->peer, b.keys.peer_id());
    EXPECT_EQ(merged->info.agent_version, "pusher-agent/2");
    EXPECT_EQ(merged->info.listen_addrs, std::vector<p2p::Multiaddr>{moved_to});
    // Fields the push left out, namely the protocol version, the protocols and the key, keep their
    // earlier values.
    EXPECT_EQ(merged->info.protocol_version, "pusher/1");
    EXPECT_EQ(merged->info.protocols, first->info.protocols);
    EXPECT_EQ(merged->info.public_key, b.keys.public_key());
    // peer_info returns what identify has stored for the peer, which must agree with the merged
    // event.
    auto known = a.identify.peer_info(b.keys.peer_id());
    CO_ASSERT(known.has_value());
    EXPECT_EQ(known->agent_version, "pusher-agent/2");

    // An update that names another key is refused and changes nothing.
    p2p::identify::pb::Identify forged;
    // A fresh key other than b's, in its encoded form, so it cannot match the key stored for b.
    const auto impostor = p2p::Keypair::generate_ed25519().public_key().encode();
    forged.set_publickey(std::string(impostor.begin(), impostor.end()));
    forged.set_agentversion("forged/1");
    const bool forged_sent = co_await push_raw(b, a.keys.peer_id(), forged);
    CO_ASSERT(forged_sent);
    auto refused = co_await next_of<p2p::IdentifyError>(a.id_events);
    CO_ASSERT(refused.has_value());
    EXPECT_NE(refused->message.find("does not match"), std::string::npos) << refused->message;
    // After the refusal the stored agent version is still the pushed one, not "forged/1".
    EXPECT_EQ(a.identify.peer_info(b.keys.peer_id())->agent_version, "pusher-agent/2");
  });
}

TEST(IdentifyMessage, RoundTripAndMalformedInput) {
  const auto keys = p2p::Keypair::generate_ed25519();
  p2p::IdentifyInfo info;
  info.public_key = keys.public_key();
  info.protocol_version = "corvane-bootstrap/1.0.0";
  info.agent_version = "agent";
  info.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/51820/quic-v1"),
                       *p2p::Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")};
  info.protocols = {"/ipfs/ping/1.0.0", "/json-message/1.0"};
  info.observed_addr = *p2p::Multiaddr::parse("/ip4/10.0.0.2/udp/9/quic-v1");
  // A full record must round-trip through encode_identify and decode_identify field for field.
  const auto bytes = p2p::encode_identify(info);
  auto back = p2p::decode_identify(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->protocol_version, info.protocol_version);
  EXPECT_EQ(back->agent_version, info.agent_version);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);

  // A listen address that does not parse is skipped, not fatal.
  auto with_junk = bytes;
  // 0x12 opens protobuf field 2 as length-delimited and 0x03 gives it three bytes; appended after
  // the valid message, it adds a listen address that cannot parse.
  const std::vector<std::uint8_t> junk_field = {0x12, 0x03, 0xff, 0xff, 0xff};  // listenAddrs = ff ff ff
  with_junk.insert(with_junk.end(), junk_field.begin(), junk_field.end());
  auto skipped = p2p::decode_identify(with_junk);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->listen_addrs, info.listen_addrs);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
  };
  // Each input must fail to decode: empty input lacks the public key, 0x0a 0x20 opens field 1 with
  // 32 bytes but only one follows, the two-byte key is no valid key, and one byte over
  // kMaxIdentifyMessageBytes is refused for size.
  const std::vector<Case> bad = {
      {"empty: no public key", {}},
      {"truncated field", {0x0a, 0x20, 0x01}},
      {"public key that is not a key", {0x0a, 0x02, 0x08, 0x09}},
      {"oversized", std::vector<std::uint8_t>(p2p::kMaxIdentifyMessageBytes + 1, 0)},
  };
  for (const auto& c : bad) EXPECT_FALSE(p2p::decode_identify(c.input).has_value()) << c.name;
}

}  // namespace
