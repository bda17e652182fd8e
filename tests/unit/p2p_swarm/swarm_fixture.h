#pragma once

// Two or more swarms on one in-memory network, each with its own event
// channel, and helpers to wait for a particular event with a bounded wait.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/memory_transport.h"
#include "p2p/io/stream_io.h"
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

// A node speaking one request-response protocol with `Codec`, its events on
// a channel of their own.
template <class Codec>
struct CodecNode : Node {
  using Event = p2p::RequestResponseEvent<Codec>;
  CodecNode(asio::any_io_executor ex, p2p::MemoryNetwork& net, std::string protocol,
            p2p::RequestResponseConfig config = {}, p2p::ProtocolSupport support = p2p::ProtocolSupport::Full)
      : Node(ex, net),
        rr_events(ex),
        rr(swarm, {{std::move(protocol), support}}, config, rr_events.template sink<Event>()) {}
  p2p::EventChannel<Event> rr_events;
  p2p::RequestResponse<Codec> rr;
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

// Dials the connection manager must refuse at once, whatever its transport:
// address shapes no transport dials, and addresses naming the node itself.
// A refused dial reports no event.
inline void expect_refused_at_once(p2p::Swarm& swarm, const p2p::EventChannel<p2p::SwarmEvent>& events) {
  while (events.try_next()) {
  }
  const std::string refused[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/127.0.0.1/udp/4001",
      "/dns4/localhost/udp/4001/quic-v1",
  };
  for (const auto& text : refused) {
    auto r = swarm.dial(*p2p::Multiaddr::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
    if (r) continue;
    EXPECT_EQ(r.error().kind, p2p::DialErrorKind::UnsupportedAddress) << text;
  }
  const auto self = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + swarm.local_peer_id().to_string();
  auto r = swarm.dial(*p2p::Multiaddr::parse(self));
  EXPECT_FALSE(r.has_value()) << self;
  if (!r) {
    EXPECT_EQ(r.error().kind, p2p::DialErrorKind::LocalPeerId);
  }
  EXPECT_FALSE(events.try_next().has_value()) << "a refused dial reports no event";
}

// Echoes everything until the peer closes its writing half; the stream stays
// open (and keeps its connection busy) until then.
inline p2p::StreamHandler echo_handler() {
  return [](p2p::InboundStream in) -> asio::awaitable<void> {
    auto bytes = co_await p2p::read_to_end(*in.stream, 1 << 16);
    if (!bytes) co_return;
    (void)co_await p2p::write_all(*in.stream, *bytes);
    (void)co_await in.stream->close_write();
  };
}

}  // namespace swarmtest
