#pragma once

// What the programs' composed behaviours share: the settings every program
// gives its DHT and its connection manager, and the sink through which a part
// reports into the program's one event channel.

#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

#include "p2p/kad/kademlia.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm_config.h"

namespace corvane {

// The stack's defaults with a DHT query time-out of 120 s.
inline p2p::kad::KadConfig program_kademlia_config() {
  p2p::kad::KadConfig config;
  config.query_timeout = std::chrono::seconds(120);
  return config;
}

// Connections stay open for a day without traffic.
inline p2p::SwarmConfig program_swarm_config() {
  p2p::SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(86'400);
  return config;
}

// The sink of part number `Part` of a program's behaviour: its events enter
// the program's channel wrapped in that alternative of PartsEvent.
template <class PartsEvent, std::size_t Part, class ProgramEvent>
p2p::EventSink<std::variant_alternative_t<Part, PartsEvent>> part_sink(const p2p::EventChannel<ProgramEvent>& events) {
  using Event = std::variant_alternative_t<Part, PartsEvent>;
  return events.template sink<Event>(
      [](Event e) { return ProgramEvent(PartsEvent(std::in_place_index<Part>, std::move(e))); });
}

}  // namespace corvane
