// The relay server holds the connection manager only through its handle:
// requests that arrive once the manager is gone are refused, and a server
// gone before the manager is never called. Meant to run under
// AddressSanitizer, which turns any call into freed memory into a failure.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <memory>

#include "p2p/io/length_prefixed.h"
#include "p2p/relay/relay_server.h"
#include "support/co_assert.h"
#include "support/fake_network.h"
#include "support/run_until_done.h"

namespace {

using namespace p2p::relay;
using testsupport::FakeHost;
using testsupport::FakeNetwork;
using testsupport::run_until_done;

asio::awaitable<std::unique_ptr<p2p::Stream>> open_hop(FakeHost& from, FakeHost& relay) {
  std::vector<p2p::Multiaddr> addresses{relay.address()};
  auto s = co_await from.new_stream(relay.local_peer_id(), std::string(kHopProtocol), addresses);
  co_return s ? std::move(*s) : nullptr;
}

asio::awaitable<std::optional<Status>> ask(p2p::Stream& hop, const HopMessage& request) {
  if (!co_await p2p::write_length_prefixed(hop, encode_hop(request))) co_return std::nullopt;
  auto frame = co_await p2p::read_length_prefixed(hop, kMaxMessageBytes);
  if (!frame || !*frame) co_return std::nullopt;
  auto reply = decode_hop(**frame);
  if (!reply) co_return std::nullopt;
  co_return reply->status;
}

TEST(RelayLifetime, RequestsArrivingAfterTheManagerWentAreRefused) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeNetwork net;
    auto relay_host = std::make_unique<FakeHost>(net, ex, 7000);
    FakeHost dst(net, ex, 7001), src(net, ex, 7002);
    std::vector<RelayEvent> events;
    auto relay = RelayServer::create(*relay_host, RelayConfig{}, [&](RelayEvent e) { events.push_back(e); });
    // Requests are named locals: GCC 12 destroys aggregate temporaries inside
    // a co_await expression twice.
    const HopMessage reserve{HopType::Reserve, {}, {}, {}, {}};
    const HopMessage connect{HopType::Connect, Peer{dst.local_peer_id(), {}}, {}, {}, {}};

    auto first = co_await open_hop(dst, *relay_host);
    CO_ASSERT(first != nullptr);
    EXPECT_EQ(co_await ask(*first, reserve), Status::Ok);
    // Both streams are open, their requests not yet sent, when the manager
    // goes.
    auto late_reserve = co_await open_hop(dst, *relay_host);
    auto late_connect = co_await open_hop(src, *relay_host);
    CO_ASSERT(late_reserve != nullptr && late_connect != nullptr);
    relay_host.reset();

    EXPECT_EQ(co_await ask(*late_reserve, reserve), Status::ReservationRefused);
    EXPECT_EQ(co_await ask(*late_connect, connect), Status::ConnectionFailed);
    EXPECT_EQ(relay->circuit_count(), 0u);
    const auto denied = [&](const RelayEvent& e) {
      const auto* d = std::get_if<CircuitDenied>(&e);
      return d && d->status == Status::ConnectionFailed;
    };
    EXPECT_EQ(std::count_if(events.begin(), events.end(), denied), 1);
    relay.reset();
  });
}

TEST(RelayLifetime, ServerGoneBeforeTheManagerIsNotCalled) {
  asio::io_context io;
  FakeNetwork net;
  FakeHost host(net, io.get_executor(), 7000), peer(net, io.get_executor(), 7001);
  auto relay = RelayServer::create(host, RelayConfig{}, [](RelayEvent) {});
  relay.reset();
  // A connection opening and closing reaches no server.
  peer.connect(host);
  peer.disconnect(host);
  EXPECT_FALSE(host.is_connected(peer.local_peer_id()));
}

}  // namespace
