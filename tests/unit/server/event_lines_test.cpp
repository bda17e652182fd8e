/*
 * Checks that event_lines turns each ServerEvent into the exact lines the server prints.
 * ServerEvent holds swarm events at index 0 and a BehaviourEvent at index 1, whose indices 0 to 3
 * carry DHT, identify, ping and relay events here. Events that print nothing give an empty vector.
 * Texts a peer chooses are printed quoted and escaped, and long ones are cut.
 */
#include "server/event_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The keypair is static and made once, so every call returns the same id and the expected strings
// can embed it.
p2p::PeerId peer() {
  static const auto keys = p2p::Keypair::generate_ed25519();
  return keys.peer_id();
}

p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }

// The behaviour index Part must match E's alternative; part<1> is given an IdentifyEvent, for
// example.
server::ServerEvent swarm(p2p::SwarmEvent e) { return server::ServerEvent(std::in_place_index<0>, std::move(e)); }
template <std::size_t Part, class E>
server::ServerEvent part(E e) {
  return server::ServerEvent(std::in_place_index<1>, server::BehaviourEvent(std::in_place_index<Part>, std::move(e)));
}

struct LinesCase {
  std::string name;
  server::ServerEvent event;
  Lines expect;
};

TEST(ServerEventLines, EachEventPrintsItsLines) {
  const auto id = peer().to_string();
  // outbound is the same connection as inbound, with only its direction changed.
  p2p::ConnectionEstablished inbound{peer(), 1, {p2p::Direction::Inbound, addr("/ip4/127.0.0.1/udp/5/quic-v1"), {}}};
  p2p::ConnectionEstablished outbound = inbound;
  outbound.endpoint.direction = p2p::Direction::Outbound;
  p2p::IdentifyReceived identified{peer(), {}};
  identified.info.protocol_version = "tessivar/c/0";
  // Quotes and a line feed in the agent text must come out as \" and \n inside the quoted value.
  identified.info.agent_version = "agent \"x\"\nnext";
  identified.info.listen_addrs = {addr("/ip4/127.0.0.1/udp/7/quic-v1")};

  // A close with a cause prints Some(IO("reset")), and one without prints None. The optional peer
  // of an outgoing error prints as None or Some(id). The routing update line names no peer, and
  // the identify listen addresses are not printed.
  const std::vector<LinesCase> cases = {
      {"inbound connection", swarm(inbound),
       {"[SERVER] ✓ Connection established from peer: " + id, "[SERVER]   (Inbound connection)"}},
      {"outbound connection", swarm(outbound),
       {"[SERVER] ✓ Connection established from peer: " + id, "[SERVER]   (Outbound connection)"}},
      {"closed with a cause",
       swarm(p2p::ConnectionClosed{peer(), 1, {}, 0, p2p::ConnectionError{p2p::ConnectionErrorKind::Io, "reset"}}),
       {"[SERVER] ✗ Connection closed: peer " + id + ", cause: Some(IO(\"reset\"))"}},
      {"closed on request", swarm(p2p::ConnectionClosed{peer(), 1, {}, 0, std::nullopt}),
       {"[SERVER] ✗ Connection closed: peer " + id + ", cause: None"}},
      {"incoming error",
       swarm(p2p::IncomingConnectionError{
           1, {}, {}, p2p::IncomingConnectionFailure{p2p::IncomingErrorKind::Transport, "bad \"cert\""}}),
       {"[SERVER] ✗ Incoming connection error: Transport(\"bad \\\"cert\\\"\")"}},
      {"outgoing error without a peer",
       swarm(p2p::OutgoingConnectionError{1, std::nullopt, p2p::DialError{p2p::DialErrorKind::Transport, "timed out"}}),
       {"[SERVER] ✗ Outgoing connection error to None: Transport(\"timed out\")"}},
      {"outgoing error to a peer",
       swarm(p2p::OutgoingConnectionError{1, peer(), p2p::DialError{p2p::DialErrorKind::WrongPeerId, ""}}),
       {"[SERVER] ✗ Outgoing connection error to Some(" + id + "): WrongPeerId"}},
      {"new listen address", swarm(p2p::NewListenAddr{1, addr("/ip4/127.0.0.1/udp/4001/quic-v1")}),
       {"[SERVER] Listening on /ip4/127.0.0.1/udp/4001/quic-v1"}},
      {"incoming connection starting", swarm(p2p::IncomingConnection{1, {}, {}}), {}},
      {"dialing", swarm(p2p::Dialing{std::nullopt, 1}), {}},
      {"expired listen address", swarm(p2p::ExpiredListenAddr{1, addr("/ip4/127.0.0.1/udp/1/quic-v1")}), {}},
      {"routing update names no peer",
       part<0>(p2p::kad::KadEvent(p2p::kad::RoutingUpdated{peer(), true, {addr("/ip4/127.0.0.1/udp/7/quic-v1")}})),
       {"[BOOTSTRAP] DHT routing table updated"}},
      {"other DHT event in debug form",
       part<0>(p2p::kad::KadEvent(p2p::kad::InboundRequest{peer(), p2p::kad::MessageType::FindNode, {'k'}, {}})),
       {"[BOOTSTRAP] [Kademlia Event] InboundRequest { peer: PeerId(\"" + id +
        "\"), request: FIND_NODE, key: Key(\"k\") }"}},
      {"identify report with texts in debug form", part<1>(p2p::IdentifyEvent(identified)),
       {"[BOOTSTRAP] [Identify] Received from peer: " + id, "[BOOTSTRAP]   Protocol: \"tessivar/c/0\"",
        "[BOOTSTRAP]   Agent: \"agent \\\"x\\\"\\nnext\""}},
      {"identify sent", part<1>(p2p::IdentifyEvent(p2p::IdentifySent{peer()})), {}},
      {"identify error", part<1>(p2p::IdentifyEvent(p2p::IdentifyError{peer(), "oops"})), {}},
      {"ping", part<2>(p2p::PingEvent{peer(), std::chrono::microseconds(5)}), {}},
      {"relay", part<3>(p2p::relay::RelayEvent(p2p::relay::ReservationAccepted{peer(), false})), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(server::event_lines(c.event), c.expect) << c.name;
}

// A peer picks its identify texts: however long, each stays on one bounded line.
TEST(ServerEventLines, LongIdentifyTextIsCutAndStaysOnOneLine) {
  // 6000 characters plus a line feed and a forged line: the result is still exactly three lines,
  // each shorter than 400 characters with no raw line feed. The protocol line keeps its prefix and
  // the text's start, so the text is cut at its end.
  p2p::IdentifyReceived identified{peer(), {}};
  identified.info.protocol_version = std::string(6000, 'p') + "\n[SERVER] forged";
  identified.info.agent_version = std::string(6000, 'a');
  const auto lines = server::event_lines(part<1>(p2p::IdentifyEvent(identified)));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 400u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(lines[1].starts_with("[BOOTSTRAP]   Protocol: \"ppp")) << lines[1];
}

}  // namespace
