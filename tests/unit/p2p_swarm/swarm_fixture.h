#pragma once

// Two or more swarms on one in-memory network, each with its own event
// channel, and helpers to wait for a particular event with a bounded wait.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/memory_transport.h"
#include "p2p/swarm/swarm.h"

namespace swarmtest {

using namespace std::chrono_literals;

struct Node {
  Node(asio::any_io_executor ex, p2p::MemoryNetwork& net, p2p::SwarmConfig config = {})
      : keys(p2p::Keypair::generate_ed25519()),
        events(ex),
        swarm(ex, keys, p2p::make_memory_transport(ex, net, keys), config, events.sink<p2p::SwarmEvent>()) {}

  p2p::Multiaddr listen() {
    auto r = swarm.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(r.has_value());
    auto addrs = swarm.listen_addresses();
    EXPECT_EQ(addrs.size(), 1u);
    return addrs.at(0);
  }

  p2p::Keypair keys;
  p2p::EventChannel<p2p::SwarmEvent> events;
  p2p::Swarm swarm;
};

// The next event of kind T on `channel`, skipping others; nullopt when none
// comes within `bound`.
template <class T, class Event>
asio::awaitable<std::optional<T>> next_of(p2p::EventChannel<Event>& channel,
                                          std::chrono::milliseconds bound = 20s) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  // Wrapped in an optional so the operator does not flatten the variant.
  auto next = [&]() -> asio::awaitable<std::optional<Event>> { co_return co_await channel.next(); };
  for (;;) {
    auto r = co_await (next() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    if constexpr (std::is_same_v<T, Event>) {
      co_return std::move(*std::get<0>(r));
    } else if (auto* e = std::get_if<T>(&*std::get<0>(r))) {
      co_return std::move(*e);
    }
  }
}

}  // namespace swarmtest
