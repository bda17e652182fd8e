#pragma once

// A DHT node of ours in the test process (see support/quic_dht_node.h),
// composed as the bootstrap node composes its own: peers enter the routing
// table by what identify reports. Kademlia's events are kept in a list that
// tests wait on.

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/quic_dht_node.h"

namespace interop {

class OurNode {
 public:
  explicit OurNode(asio::any_io_executor ex)
      : state_(std::make_shared<State>(ex)),
        node_(ex, config(), [s = state_](const p2p::kad::KadEvent& e) { s->push(e); }) {}

  // Listens on an ephemeral loopback port; the address with our peer id.
  std::optional<std::string> listen() {
    auto address = node_.listen();
    if (!address) return std::nullopt;
    return address->to_string();
  }

  std::string peer_id() const { return node_.peer_id().to_string(); }
  p2p::kad::Kademlia& kad() { return node_.kad(); }

  // The first event of kind T (a KadEvent alternative), in order of arrival,
  // for which `match` holds; nullopt after `limit`. Events stay in the list.
  template <class T>
  asio::awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> match,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < state_->events.size(); ++seen) {
        if (const T* t = std::get_if<T>(&state_->events[seen]); t && match(*t)) co_return *t;
      }
      const bool changed = co_await wait_change(seen, deadline);
      if (!changed) co_return std::nullopt;
    }
  }

  // Waits until `holds` is true of the routing table, checking after every
  // event.
  asio::awaitable<bool> wait_routing(std::function<bool(const std::vector<p2p::PeerId>&)> holds,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto seen = state_->events.size();
      if (holds(node_.kad().routing_table_peers())) co_return true;
      const bool changed = co_await wait_change(seen, deadline);
      if (!changed) co_return false;
    }
  }

 private:
  static testsupport::QuicDhtNodeConfig config() {
    testsupport::QuicDhtNodeConfig c;
    c.kad.query_timeout = std::chrono::seconds(60);
    c.learn_from_connections = false;
    return c;
  }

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
    // The node's loop hands events over on the test's one thread.
    void push(p2p::kad::KadEvent e) {
      events.push_back(std::move(e));
      wake.cancel();
    }
    asio::steady_timer wake;
    std::vector<p2p::kad::KadEvent> events;
  };

  std::shared_ptr<State> state_;
  testsupport::QuicDhtNode node_;
};

}  // namespace interop
