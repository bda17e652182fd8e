// The DHT and identify hold the connection manager only through its handle:
// a manager destroyed while a query runs, or behaviours destroyed before the
// manager, leave nothing that calls into freed memory. Meant to run under
// AddressSanitizer, which turns any such call into a failure.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <memory>

#include "../p2p_swarm/swarm_fixture.h"
#include "p2p/identify/identify.h"
#include "p2p/io/stream_io.h"
#include "p2p/kad/kademlia.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using p2p::kad::KadEvent;
using swarmtest::next_of;
using swarmtest::Node;
using testsupport::run_until_done;

// Kept out of the coroutines below: GCC 12 cannot brace-initialise inside them.
const std::vector<std::uint8_t> kKey = {1, 2, 3};
const std::vector<std::uint8_t> kOtherKey = {4, 5, 6};

// A peer that takes DHT requests and never answers them, telling the test
// when one arrives.
struct SilentPeer : Node {
  SilentPeer(asio::any_io_executor ex, p2p::MemoryNetwork& net) : Node(ex, net), arrivals(ex) {
    address = listen();
    swarm.set_stream_handler(std::string(p2p::kad::kProtocol),
                             [sink = arrivals.sink<p2p::PeerId>()](p2p::InboundStream in) -> asio::awaitable<void> {
                               sink(in.peer);
                               (void)co_await p2p::read_to_end(*in.stream, 1 << 16);
                             });
  }
  p2p::Multiaddr address;
  p2p::EventChannel<p2p::PeerId> arrivals;
};

asio::awaitable<std::optional<p2p::kad::GetRecordFinished>> finished_query(p2p::EventChannel<KadEvent>& events,
                                                                          p2p::kad::QueryId id) {
  for (;;) {
    auto e = co_await next_of<KadEvent>(events);
    if (!e) co_return std::nullopt;
    if (auto* f = std::get_if<p2p::kad::GetRecordFinished>(&*e); f && f->id == id) co_return *f;
  }
}

TEST(KadLifetime, ManagerDestroyedDuringAQueryIsNeverUsedAgain) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    SilentPeer silent(ex, net);
    auto node = std::make_unique<Node>(ex, net);
    p2p::EventChannel<KadEvent> kad_events(ex);
    p2p::kad::KadConfig config;
    config.parallelism = 1;  // the second peer is asked only after the first fails
    auto kad = p2p::kad::Kademlia::create(node->swarm, config, kad_events.sink<KadEvent>());
    auto identify = std::make_unique<p2p::Identify>(node->swarm, p2p::IdentifyConfig{}, [](p2p::IdentifyEvent) {});
    CO_ASSERT(kad->add_address(silent.keys.peer_id(), silent.address) == p2p::kad::InsertOutcome::Inserted);
    const auto other = p2p::Keypair::generate_ed25519().peer_id();
    CO_ASSERT(kad->add_address(other, *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1")) ==
              p2p::kad::InsertOutcome::Inserted);

    const auto id = kad->get_record(kKey);
    auto asked = co_await next_of<p2p::PeerId>(silent.arrivals);
    CO_ASSERT(asked.has_value());

    // The manager goes while the query waits for the silent peer's answer;
    // the query then fails over to the next peer, through the manager.
    node.reset();
    auto finished = co_await finished_query(kad_events, id);
    CO_ASSERT(finished.has_value());
    EXPECT_EQ(finished->error, p2p::kad::QueryError::NotFound);
    // A query started afterwards finds no manager to ask through.
    const auto later = kad->get_record(kOtherKey);
    finished = co_await finished_query(kad_events, later);
    CO_ASSERT(finished.has_value());
    EXPECT_EQ(finished->error, p2p::kad::QueryError::NotFound);
    identify.reset();
    kad.reset();
  });
}

TEST(KadLifetime, BehavioursGoneBeforeTheManagerAreNotCalled) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::MemoryNetwork net;
    Node a(ex, net), b(ex, net);
    const auto a_address = a.listen();
    auto kad = p2p::kad::Kademlia::create(a.swarm, p2p::kad::KadConfig{}, [](KadEvent) {});
    auto identify = std::make_unique<p2p::Identify>(a.swarm, p2p::IdentifyConfig{}, [](p2p::IdentifyEvent) {});
    kad.reset();
    identify.reset();
    // The connection's opening and closing reach the observers that are
    // left: none.
    CO_ASSERT(b.swarm.dial(a_address));
    auto established = co_await next_of<p2p::ConnectionEstablished>(a.events);
    CO_ASSERT(established.has_value());
    EXPECT_TRUE(a.swarm.disconnect(b.keys.peer_id()));
    auto closed = co_await next_of<p2p::ConnectionClosed>(a.events);
    EXPECT_TRUE(closed.has_value());
  });
}

}  // namespace
