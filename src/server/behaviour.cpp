/*
 * Supplies each part's settings and builds the bootstrap node's four parts on one host. Each part
 * gets a sink that wraps its events in the BehaviourEvent alternative at its index, from 0 to 3.
 * The index given for each part matches that part's event type's position in the variant.
 */
#include "server/behaviour.h"

#include <chrono>

#include "node/program_parts.h"

namespace server {

using namespace std::chrono_literals;

// The DHT settings and the swarm settings both come from the shared program defaults.
p2p::kad::KadConfig kademlia_config() { return corvane::program_kademlia_config(); }

p2p::IdentifyConfig identify_config() {
  p2p::IdentifyConfig config;
  // Copies the view into a string, because the config holds its own protocol-version text.
  config.protocol_version = std::string(kIdentifyProtocolVersion);
  return config;
}

p2p::PingConfig ping_config() { return p2p::PingConfig{.interval = 25s, .timeout = 10s}; }

p2p::relay::RelayConfig relay_config() { return p2p::relay::RelayConfig{}; }

p2p::SwarmConfig swarm_config() { return corvane::program_swarm_config(); }

Behaviour build_behaviour(p2p::Host& host, const p2p::EventChannel<ServerEvent>& events) {
  Behaviour behaviour;
  behaviour.kademlia =
      p2p::kad::Kademlia::create(host, kademlia_config(), corvane::part_sink<BehaviourEvent, 0>(events));
  behaviour.identify =
      std::make_unique<p2p::Identify>(host, identify_config(), corvane::part_sink<BehaviourEvent, 1>(events));
  behaviour.ping = std::make_unique<p2p::Ping>(host, ping_config(), corvane::part_sink<BehaviourEvent, 2>(events));
  behaviour.relay =
      p2p::relay::RelayServer::create(host, relay_config(), corvane::part_sink<BehaviourEvent, 3>(events));
  return behaviour;
}

}  // namespace server
