#pragma once

// A program's connection manager with the parts built on it and the one
// channel their events reach the program's loop through. The program fills
// `behaviour` once the node stands (a part registers on the connection
// manager as it is made).
//
// The parts go first, with the connection manager closed before. Each part
// holds the connection manager only through its handle and stops observing
// connections when it goes, also when its queries or circuits keep it past
// the node.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "p2p/identity/keypair.h"
#include "p2p/quic/transport.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/swarm_config.h"

namespace corvane {

template <class Event, class Behaviour>
struct ProgramNode {
  ProgramNode(asio::any_io_executor executor, const p2p::Keypair& identity,
              std::unique_ptr<p2p::QuicTransport> transport, const p2p::SwarmConfig& config)
      : events(executor),
        swarm(executor, identity, std::move(transport), config, events.template sink<p2p::SwarmEvent>()) {}
  ~ProgramNode() {
    swarm.close();
  }
  ProgramNode(const ProgramNode&) = delete;
  ProgramNode& operator=(const ProgramNode&) = delete;

  p2p::EventChannel<Event> events;
  p2p::Swarm swarm;
  Behaviour behaviour;
};

}  // namespace corvane
