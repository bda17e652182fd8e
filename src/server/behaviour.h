#pragma once

// The bootstrap node's composed behaviour and its event type, parts in this
// order: kademlia, identify, ping, relay. Each part registers its handlers on
// the connection manager; their events reach the loop through one channel,
// wrapped in the part's variant of BehaviourEvent.

#include <memory>
#include <variant>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"
#include "p2p/relay/relay_server.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm_config.h"
#include "p2p/swarm/swarm_event.h"

namespace server {

inline constexpr std::string_view kIdentifyProtocolVersion = "corvane-bootstrap/1.0.0";

using BehaviourEvent = std::variant<p2p::kad::KadEvent, p2p::IdentifyEvent, p2p::PingEvent, p2p::relay::RelayEvent>;

// What the loop pulls: an event of the connection manager or of a part.
using ServerEvent = std::variant<p2p::SwarmEvent, BehaviourEvent>;

struct Behaviour {
  std::shared_ptr<p2p::kad::Kademlia> kademlia;
  std::unique_ptr<p2p::Identify> identify;
  std::unique_ptr<p2p::Ping> ping;
  std::shared_ptr<p2p::relay::RelayServer> relay;
};

// The parts' settings: the stack's defaults except a DHT query time-out of
// 120 s, the identify protocol version, and pings every 25 s with a 10 s
// time-out.
p2p::kad::KadConfig kademlia_config();
p2p::IdentifyConfig identify_config();
p2p::PingConfig ping_config();
p2p::relay::RelayConfig relay_config();
// Connections stay open for a day without traffic.
p2p::SwarmConfig swarm_config();

// Builds the four parts on `host`, each reporting to `events`.
Behaviour build_behaviour(p2p::Host& host, const p2p::EventChannel<ServerEvent>& events);

}  // namespace server
