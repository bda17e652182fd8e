#pragma once

// One DHT node on its own QUIC endpoint, composed as the programs compose
// theirs: a swarm with the node's QUIC transport, Kademlia, identify and ping,
// and one loop that pulls every event. The loop does what the programs do
// with them: each identify report offers the peer's listen addresses to the
// routing table, and (as the shard node and the file server do, unlike the
// bootstrap node) an established connection gives Kademlia the peer's
// address and starts the bootstrap once. Kademlia's events are handed on to
// the owner.
//
// The node lives on the executor it is given. On a one-thread executor it
// may go while that executor runs, from the executor's own thread; on a pool,
// stop the pool first, so that no handler runs into a node being destroyed.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "node/quic_transport.h"

namespace testsupport {

using DhtNodeEvent = std::variant<p2p::SwarmEvent, p2p::kad::KadEvent, p2p::IdentifyEvent, p2p::PingEvent>;

struct QuicDhtNodeConfig {
  p2p::kad::KadConfig kad = [] {
    p2p::kad::KadConfig c;
    c.query_timeout = std::chrono::seconds(120);
    return c;
  }();
  std::string protocol_version = "tessivar/dht/0";
  p2p::PingConfig ping{std::chrono::seconds(25), std::chrono::seconds(10)};
  std::chrono::milliseconds idle_connection_timeout{86'400'000};
  // Off: the peer's address comes from identify only and the node never
  // starts a bootstrap of its own, as in the bootstrap node.
  bool learn_from_connections = true;
};

class QuicDhtNode {
 public:
  using KadHandler = std::function<void(const p2p::kad::KadEvent&)>;

  QuicDhtNode(asio::any_io_executor executor, QuicDhtNodeConfig config, KadHandler on_kad)
      : keys_(p2p::Keypair::generate_ed25519()),
        events_(executor),
        swarm_(executor, keys_, transport(executor, keys_), swarm_config(config), events_.sink<p2p::SwarmEvent>()),
        kad_(p2p::kad::Kademlia::create(swarm_, config.kad, events_.sink<p2p::kad::KadEvent>())),
        identify_(swarm_, p2p::IdentifyConfig{config.protocol_version}, events_.sink<p2p::IdentifyEvent>()),
        ping_(swarm_, config.ping, events_.sink<p2p::PingEvent>()),
        learn_from_connections_(config.learn_from_connections),
        on_kad_(std::move(on_kad)) {
    asio::co_spawn(executor, run(this, events_, alive_), asio::detached);
  }

  ~QuicDhtNode() {
    *alive_ = false;
    swarm_.close();
    // Query coroutines may keep the behaviour alive past the swarm.
    swarm_.remove_connection_observer(kad_.get());
  }

  QuicDhtNode(const QuicDhtNode&) = delete;
  QuicDhtNode& operator=(const QuicDhtNode&) = delete;

  // Listens on 127.0.0.1 (a port of the system's choosing); returns the
  // address to dial, with /p2p/<id>.
  std::optional<p2p::Multiaddr> listen() {
    if (!swarm_.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) return std::nullopt;
    const auto addresses = swarm_.listen_addresses();
    if (addresses.empty()) return std::nullopt;
    return addresses.front().with_peer_id(swarm_.local_peer_id());
  }

  const p2p::PeerId& peer_id() const { return swarm_.local_peer_id(); }
  p2p::Swarm& swarm() { return swarm_; }
  p2p::kad::Kademlia& kad() { return *kad_; }
  bool bootstrap_started() const { return bootstrap_started_; }

 private:
  static std::unique_ptr<p2p::QuicTransport> transport(asio::any_io_executor executor, const p2p::Keypair& keys) {
    auto t = corvane::create_quic_transport(std::move(executor), keys);
    if (!t) throw std::runtime_error(corvane::display(t.error()));
    return std::move(*t);
  }

  static p2p::SwarmConfig swarm_config(const QuicDhtNodeConfig& config) {
    p2p::SwarmConfig c;
    c.idle_connection_timeout = config.idle_connection_timeout;
    return c;
  }

  // The loop keeps its own handles on the queue and on the flag, so that an
  // event arriving after the node went ends it instead of touching the node.
  static asio::awaitable<void> run(QuicDhtNode* self, p2p::EventChannel<DhtNodeEvent> events,
                                   std::shared_ptr<bool> alive) {
    for (;;) {
      DhtNodeEvent event = co_await events.next();
      if (!*alive) co_return;
      self->handle(event);
    }
  }

  void handle(const DhtNodeEvent& event) {
    if (const auto* swarm_event = std::get_if<p2p::SwarmEvent>(&event)) {
      const auto* up = std::get_if<p2p::ConnectionEstablished>(swarm_event);
      if (up && learn_from_connections_) {
        kad_->add_address(up->peer, up->endpoint.address);
        if (!bootstrap_started_ && kad_->bootstrap()) bootstrap_started_ = true;
      }
    } else if (const auto* identify = std::get_if<p2p::IdentifyEvent>(&event)) {
      if (const auto* received = std::get_if<p2p::IdentifyReceived>(identify)) {
        kad_->on_peer_identified(received->peer, received->info.protocols, received->info.listen_addrs);
      }
    } else if (const auto* kad_event = std::get_if<p2p::kad::KadEvent>(&event)) {
      if (on_kad_) on_kad_(*kad_event);
    }
  }

  p2p::Keypair keys_;
  p2p::EventChannel<DhtNodeEvent> events_;
  p2p::Swarm swarm_;
  std::shared_ptr<p2p::kad::Kademlia> kad_;
  p2p::Identify identify_;
  p2p::Ping ping_;
  bool learn_from_connections_;
  KadHandler on_kad_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Touched only by the loop, which handles one event at a time.
  std::atomic<bool> bootstrap_started_{false};
};

}  // namespace testsupport
