#pragma once

// A node of ours in the test process, composed the way the programs compose
// theirs: a swarm on real QUIC over loopback with identify, ping and
// Kademlia, every identify answer handed to Kademlia. Kademlia's events are
// kept in a list that tests wait on.

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"
#include "p2p/quic/transport.h"
#include "p2p/swarm/swarm.h"

namespace interop {

class OurNode {
 public:
  explicit OurNode(asio::any_io_executor ex)
      : keys_(p2p::Keypair::generate_ed25519()),
        state_(std::make_shared<State>(ex)),
        swarm_(ex, keys_, p2p::make_quic_transport(ex, keys_), p2p::SwarmConfig{}, [](p2p::SwarmEvent) {}) {
    p2p::kad::KadConfig kad_config;
    kad_config.query_timeout = std::chrono::seconds(60);
    kad = p2p::kad::Kademlia::create(swarm_, kad_config, [s = state_](p2p::kad::KadEvent e) { s->push(std::move(e)); });
    identify_ = std::make_unique<p2p::Identify>(
        swarm_, p2p::IdentifyConfig{}, [kad = std::weak_ptr(kad)](p2p::IdentifyEvent e) {
          auto* got = std::get_if<p2p::IdentifyReceived>(&e);
          auto k = kad.lock();
          if (got && k) k->on_peer_identified(got->peer, got->info.protocols, got->info.listen_addrs);
        });
    ping_ = std::make_unique<p2p::Ping>(swarm_, p2p::PingConfig{}, [](p2p::PingEvent) {});
    swarm_.add_connection_observer(identify_.get());
    swarm_.add_connection_observer(ping_.get());
  }

  ~OurNode() {
    swarm_.remove_connection_observer(identify_.get());
    swarm_.remove_connection_observer(ping_.get());
    swarm_.close();
  }

  // Listens on an ephemeral loopback port; the address with our peer id.
  std::optional<std::string> listen() {
    if (!swarm_.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) return std::nullopt;
    auto addrs = swarm_.listen_addresses();
    if (addrs.empty()) return std::nullopt;
    return addrs.front().with_peer_id(keys_.peer_id()).to_string();
  }

  std::string peer_id() const { return keys_.peer_id().to_string(); }

  // The first event of kind T (a KadEvent alternative), in order of arrival, for which `match` holds; nullopt after `limit`. Events
  // stay in the list.
  template <class T>
  asio::awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> match,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < state_->events.size(); ++seen) {
        if (const T* t = std::get_if<T>(&state_->events[seen]); t && match(*t)) co_return *t;
      }
      if (!co_await wait_change(seen, deadline)) co_return std::nullopt;
    }
  }

  // Waits until `holds` is true of the routing table, checking after every
  // event.
  asio::awaitable<bool> wait_routing(std::function<bool(const std::vector<p2p::PeerId>&)> holds,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto seen = state_->events.size();
      if (holds(kad->routing_table_peers())) co_return true;
      if (!co_await wait_change(seen, deadline)) co_return false;
    }
  }

  std::shared_ptr<p2p::kad::Kademlia> kad;

 private:
  // Waits for events beyond the first `seen`; false at the deadline.
  asio::awaitable<bool> wait_change(std::size_t seen, std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    while (state->events.size() <= seen) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      state->wake.expires_at(deadline);
      co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex) {}
    // Behaviours call their sinks on the test's one thread.
    void push(p2p::kad::KadEvent e) {
      events.push_back(std::move(e));
      wake.cancel();
    }
    asio::steady_timer wake;
    std::vector<p2p::kad::KadEvent> events;
  };

  p2p::Keypair keys_;
  std::shared_ptr<State> state_;
  p2p::Swarm swarm_;
  std::unique_ptr<p2p::Identify> identify_;
  std::unique_ptr<p2p::Ping> ping_;
};

}  // namespace interop
