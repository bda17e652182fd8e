/*
 * Turns each server event into the console lines it prints, as a vector of strings; an empty
 * vector means the event prints nothing. The ServerEvent overload dispatches on its alternative to
 * the swarm or behaviour overload. Each of those visits its variant with one of the visitor
 * structs below. Kademlia and Identify events are visited once more, by KadLines or IdentifyLines.
 */
#include "server/event_lines.h"

#include <fmt/format.h>

#include "p2p/encoding/bounded_debug_text.h"
#include "p2p/encoding/debug_text.h"

namespace server {
namespace {

using Lines = std::vector<std::string>;

// Listed swarm events get fixed texts; the template catch-all makes every other alternative print
// nothing.
struct SwarmLines {
  Lines operator()(const p2p::ConnectionEstablished& e) const {
    // Two lines: the peer, then the direction taken from the endpoint.
    return {fmt::format("[SERVER] ✓ Connection established from peer: {}", e.peer),
            e.endpoint.direction == p2p::Direction::Inbound ? "[SERVER]   (Inbound connection)"
                                                            : "[SERVER]   (Outbound connection)"};
  }
  Lines operator()(const p2p::ConnectionClosed& e) const {
    return {fmt::format("[SERVER] ✗ Connection closed: peer {}, cause: {}", e.peer, p2p::debug_optional(e.cause))};
  }
  Lines operator()(const p2p::IncomingConnectionError& e) const {
    return {fmt::format("[SERVER] ✗ Incoming connection error: {}", e.error)};
  }
  Lines operator()(const p2p::OutgoingConnectionError& e) const {
    return {fmt::format("[SERVER] ✗ Outgoing connection error to {}: {}", p2p::debug_optional(e.peer), e.error)};
  }
  Lines operator()(const p2p::NewListenAddr& e) const { return {fmt::format("[SERVER] Listening on {}", e.address)}; }
  template <class Other>
  Lines operator()(const Other&) const {
    return {};
  }
};

struct KadLines {
  // RoutingUpdated gets a short fixed line; every other Kademlia event falls to the template and
  // prints its debug_string.
  Lines operator()(const p2p::kad::RoutingUpdated&) const { return {"[BOOTSTRAP] DHT routing table updated"}; }
  template <class Other>
  Lines operator()(const Other& e) const {
    return {fmt::format("[BOOTSTRAP] [Kademlia Event] {}", p2p::kad::debug_string(e))};
  }
};

struct IdentifyLines {
  // Protocol and agent versions are text sent by the peer, so they pass through
  // bounded_debug_quote before printing.
  Lines operator()(const p2p::IdentifyReceived& e) const {
    return {fmt::format("[BOOTSTRAP] [Identify] Received from peer: {}", e.peer),
            fmt::format("[BOOTSTRAP]   Protocol: {}", p2p::bounded_debug_quote(e.info.protocol_version)),
            fmt::format("[BOOTSTRAP]   Agent: {}", p2p::bounded_debug_quote(e.info.agent_version))};
  }
  template <class Other>
  Lines operator()(const Other&) const {
    return {};
  }
};

struct BehaviourLines {
  Lines operator()(const p2p::kad::KadEvent& e) const { return std::visit(KadLines{}, e); }
  Lines operator()(const p2p::IdentifyEvent& e) const { return std::visit(IdentifyLines{}, e); }
  Lines operator()(const p2p::PingEvent&) const { return {}; }
  Lines operator()(const p2p::relay::RelayEvent&) const { return {}; }
};

}  // namespace

Lines event_lines(const p2p::SwarmEvent& event) { return std::visit(SwarmLines{}, event); }
Lines event_lines(const BehaviourEvent& event) { return std::visit(BehaviourLines{}, event); }
Lines event_lines(const ServerEvent& event) {
  // The generic lambda picks the swarm or behaviour overload above by the alternative's type.
  return std::visit([](const auto& e) { return event_lines(e); }, event);
}

}  // namespace server
