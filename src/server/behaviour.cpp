#include "server/behaviour.h"

#include <chrono>

namespace server {
namespace {

using namespace std::chrono_literals;

template <std::size_t Part, class Event>
p2p::EventSink<Event> part_sink(const p2p::EventChannel<ServerEvent>& events) {
  return events.sink<Event>([](Event e) { return ServerEvent(BehaviourEvent(std::in_place_index<Part>, std::move(e))); });
}

}  // namespace

p2p::kad::KadConfig kademlia_config() {
  p2p::kad::KadConfig config;
  config.query_timeout = 120s;
  return config;
}

p2p::IdentifyConfig identify_config() {
  p2p::IdentifyConfig config;
  config.protocol_version = std::string(kIdentifyProtocolVersion);
  return config;
}

p2p::PingConfig ping_config() { return p2p::PingConfig{.interval = 25s, .timeout = 10s}; }

p2p::relay::RelayConfig relay_config() { return p2p::relay::RelayConfig{}; }

p2p::SwarmConfig swarm_config() {
  p2p::SwarmConfig config;
  config.idle_connection_timeout = 86'400s;
  return config;
}

Behaviour build_behaviour(p2p::Host& host, const p2p::EventChannel<ServerEvent>& events) {
  Behaviour behaviour;
  behaviour.kademlia = p2p::kad::Kademlia::create(host, kademlia_config(), part_sink<0, p2p::kad::KadEvent>(events));
  behaviour.identify =
      std::make_unique<p2p::Identify>(host, identify_config(), part_sink<1, p2p::IdentifyEvent>(events));
  behaviour.ping = std::make_unique<p2p::Ping>(host, ping_config(), part_sink<2, p2p::PingEvent>(events));
  behaviour.relay = p2p::relay::RelayServer::create(host, relay_config(), part_sink<3, p2p::relay::RelayEvent>(events));
  return behaviour;
}

}  // namespace server
