// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "p2p/io/length_prefixed.h"
#include "p2p/relay/relay_server.h"
#include "p2p/io/stream_io.h"
#include "support/fake_network.h"

namespace {

using namespace p2p::relay;
using testsupport::FakeHost;
using testsupport::FakeNetwork;
using testsupport::run_until;

// Each of the three hop messages shown is encoded, decoded and compared whole, so HopMessage
// equality must cover every field, set or unset. The four malformed inputs must then each fail
// with their own WireError, and each case's name is printed when it fails.
TEST(RelayWire, MessagesSurviveARoundTripAndMalformedOnesAreRefused) {
  auto peer = p2p::Keypair::generate_ed25519().peer_id();
  auto addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  const std::vector<HopMessage> hops = {
      {HopType::Reserve, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {HopType::Connect, Peer{peer, {addr}}, std::nullopt, std::nullopt, std::nullopt},
      {HopType::Status, std::nullopt, Reservation{1234, {addr}}, Limit{120, 1 << 17}, Status::Ok},
  };
  for (const auto& h : hops) EXPECT_EQ(decode_hop(encode_hop(h)), h);
  // The Limit here has its first field unset and its second set, which checks that a partly filled
  // Limit survives the stop encoding.
  const StopMessage stop{StopType::Connect, Peer{peer, {}}, Limit{std::nullopt, 5}, std::nullopt};
  EXPECT_EQ(decode_stop(encode_stop(stop)), stop);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
    WireError error;
  };
  // The oversized input is one byte past kMaxMessageBytes. Because it expects TooLarge and not
  // Malformed, the size must be checked before its content is parsed.
  const std::vector<Case> cases = {
      {"missing type", {}, WireError::Malformed},
      {"garbage", {0xff, 0x01}, WireError::Malformed},
      {"peer with bad id", {0x08, 0x01, 0x12, 0x03, 0x0a, 0x01, 0x07}, WireError::BadPeerId},
      {"oversized", std::vector<std::uint8_t>(kMaxMessageBytes + 1, 0), WireError::TooLarge},
  };
  for (const auto& c : cases) {
    auto r = decode_hop(c.input);
    // ASSERT_FALSE ends the test before r.error() would be read from a successful result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// With a total of 3 and 2 per address: p0 and p1 from "a" are accepted, and p2 from "a" is the
// third from that address, so it is refused. p0 from "a" again renews without adding a slot, so p2
// from "b" brings the total to 3 and p3 from "c" is refused. At exactly now +
// reservation_duration, p0's reservation already counts as lapsed.
TEST(RelayReservations, EnforcesTheLimits) {
  RelayConfig config;
  config.max_reservations = 3;
  config.max_reservations_per_ip = 2;
  config.max_circuits = 2;
  config.max_circuits_per_peer = 1;
  Reservations r(config);
  const auto now = Reservations::Clock::now();
  std::vector<p2p::PeerId> p;
  for (int i = 0; i < 5; ++i) p.push_back(p2p::Keypair::generate_ed25519().peer_id());
  EXPECT_EQ(r.reserve(p[0], "a", now), Reservations::Outcome::Accepted);
  EXPECT_EQ(r.reserve(p[1], "a", now), Reservations::Outcome::Accepted);
  EXPECT_EQ(r.reserve(p[2], "a", now), Reservations::Outcome::Refused);  // per address
  EXPECT_EQ(r.reserve(p[0], "a", now), Reservations::Outcome::Renewed);
  EXPECT_EQ(r.reserve(p[2], "b", now), Reservations::Outcome::Accepted);
  EXPECT_EQ(r.reserve(p[3], "c", now), Reservations::Outcome::Refused);  // total
  EXPECT_FALSE(r.has_reservation(p[0], now + config.reservation_duration));

  // With 2 circuits in all and 1 per peer, p0 can't open a second circuit. p2 to p3 fills the
  // total, so p4 to p3 is refused. Closing p0 to p1 frees its counts, and the same pair opens
  // again.
  EXPECT_TRUE(r.open_circuit(p[0], p[1]));
  EXPECT_EQ(r.open_circuit(p[0], p[2]).error(), Status::ResourceLimitExceeded);  // per peer
  EXPECT_TRUE(r.open_circuit(p[2], p[3]));
  EXPECT_EQ(r.open_circuit(p[4], p[3]).error(), Status::ResourceLimitExceeded);
  r.close_circuit(p[0], p[1]);
  EXPECT_TRUE(r.open_circuit(p[0], p[1]));
}

// Records what the source saw at each step. A field stays empty when its step failed, and echoed
// also stays empty when no circuit was kept.
struct Relayed {
  std::optional<HopMessage> reservation;
  std::optional<HopMessage> connect_answer;
  std::string echoed;
};

// The destination's side of the stop protocol: accept, then echo.
p2p::StreamHandler echoing_stop_handler() {
  // Reads one framed stop request without looking at its type and always answers Status Ok. It
  // then copies bytes back until a read fails or returns zero (end of stream). Closing its write
  // side at the end is what lets the source's read_to_end finish.
  return [](p2p::InboundStream in) -> asio::awaitable<void> {
    auto frame = co_await p2p::read_length_prefixed(*in.stream, kMaxMessageBytes);
    if (!frame || !*frame) co_return;
    StopMessage ok{StopType::Status, std::nullopt, std::nullopt, Status::Ok};
    co_await p2p::write_length_prefixed(*in.stream, encode_stop(ok));
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await in.stream->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await p2p::write_all(*in.stream, std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    co_await in.stream->close_write();
  };
}

// Opens a hop stream to the relay, sends one framed request, then reads and decodes one framed
// reply. It yields nullopt if the stream, the frame or the decode fails; a failed write shows up
// as a failed read. With keep, the open stream goes to the caller for use as the circuit. Without
// it, the write side is half-closed.
asio::awaitable<std::optional<HopMessage>> hop_exchange(FakeHost& from, FakeHost& relay, HopMessage request,
                                                        std::unique_ptr<p2p::Stream>* keep = nullptr) {
  std::vector<p2p::Multiaddr> addresses;
  addresses.push_back(relay.address());
  auto s = co_await from.new_stream(relay.local_peer_id(), std::string(kHopProtocol), addresses);
  if (!s) co_return std::nullopt;
  co_await p2p::write_length_prefixed(**s, encode_hop(request));
  auto frame = co_await p2p::read_length_prefixed(**s, kMaxMessageBytes);
  if (!frame || !*frame) co_return std::nullopt;
  auto reply = decode_hop(**frame);
  if (!reply) co_return std::nullopt;
  // keep is assigned only on success, so on every failure path the caller's pointer stays null.
  if (keep) *keep = std::move(*s);
  else co_await (**s).close_write();
  co_return *reply;
}

// The destination reserves before the source connects, because a connect needs the destination's
// reservation (see the NoReservation case below). The kept stream is then used as the circuit: the
// payload is written and echoed back through the relay.
asio::awaitable<Relayed> reserve_and_connect(FakeHost& dst, FakeHost& src, FakeHost& relay, std::string payload) {
  Relayed out;
  // Requests are named locals: GCC 12 destroys aggregate temporaries inside
  // a co_await expression twice.
  const HopMessage reserve{HopType::Reserve, {}, {}, {}, {}};
  out.reservation = co_await hop_exchange(dst, relay, reserve);
  std::unique_ptr<p2p::Stream> circuit;
  const HopMessage connect{HopType::Connect, Peer{dst.local_peer_id(), {}}, {}, {}, {}};
  out.connect_answer = co_await hop_exchange(src, relay, connect, &circuit);
  // A refused connect leaves circuit null, so out is returned with echoed empty.
  if (!circuit) co_return out;
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  co_await p2p::write_all(*circuit, bytes);
  // Half-closing is what ends the echo handler's read loop; without it, both ends would wait on
  // each other.
  co_await circuit->close_write();
  // Reads at most 1 << 20 = 1048576 bytes. A failed read leaves echoed empty.
  auto back = co_await p2p::read_to_end(*circuit, 1 << 20);
  if (back) out.echoed.assign(back->begin(), back->end());
  co_return out;
}

// Three fake hosts on one network, with the relay host serving. Members are built in declaration
// order, so io and net must stay above the hosts that the initializer list builds from them. The
// relay is declared after the hosts, so it is destroyed before them.
struct RelayFixture {
  explicit RelayFixture(RelayConfig config = {})
      : relay_host(net, io.get_executor(), 7000), dst(net, io.get_executor(), 7001), src(net, io.get_executor(), 7002) {
    // The callback and count() both lock mutex around events.
    relay = RelayServer::create(relay_host, config, [this](RelayEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    });
    // Only dst answers the stop protocol, so only circuits to dst can be spliced.
    dst.set_stream_handler(std::string(kStopProtocol), echoing_stop_handler());
  }
  Relayed run(std::string payload) {
    // The spawned coroutine runs only while run_until drives io, which goes on until the future is
    // ready.
    auto fut = asio::co_spawn(io, reserve_and_connect(dst, src, relay_host, std::move(payload)), asio::use_future);
    EXPECT_TRUE(run_until(io, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return fut.get();
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [](const RelayEvent& e) { return std::holds_alternative<T>(e); });
  }

  asio::io_context io;
  FakeNetwork net;
  FakeHost relay_host, dst, src;
  std::shared_ptr<RelayServer> relay;
  std::mutex mutex;
  std::vector<RelayEvent> events;
};

// With a default RelayConfig, the connect answer carries Limit{120, 1 << 17}. The reservation
// lists one address, the relay's own peer id.
TEST(RelayServer, ReservesAndSplicesACircuit) {
  RelayFixture f;
  auto r = f.run("hello through the relay");
  ASSERT_TRUE(r.reservation);
  EXPECT_EQ(r.reservation->status, Status::Ok);
  ASSERT_TRUE(r.reservation->reservation);
  ASSERT_EQ(r.reservation->reservation->addresses.size(), 1u);
  EXPECT_EQ(r.reservation->reservation->addresses[0].peer_id(), f.relay_host.local_peer_id());
  EXPECT_GT(r.reservation->reservation->expire, 0u);
  ASSERT_TRUE(r.connect_answer);
  EXPECT_EQ(r.connect_answer->status, Status::Ok);
  EXPECT_EQ(r.connect_answer->limit, (Limit{120, 1 << 17}));
  EXPECT_EQ(r.echoed, "hello through the relay");
  // CircuitClosed can arrive after the echo has returned, so io is driven until it shows up. The
  // reservation outlives the circuit.
  ASSERT_TRUE(run_until(f.io, [&] { return f.count<CircuitClosed>() == 1; }));
  EXPECT_EQ(f.relay->circuit_count(), 0u);
  EXPECT_EQ(f.relay->reservation_count(), 1u);

  // The reservation ends with the reserving peer's connection.
  f.dst.disconnect(f.relay_host);
  // This is read straight after disconnect without running io, so the reservation is dropped
  // during the disconnect call itself.
  EXPECT_EQ(f.relay->reservation_count(), 0u);
  EXPECT_EQ(f.count<ReservationClosed>(), 1u);
}

// A 5000-byte payload against a 1000-byte circuit cap: the circuit is cut and reports "data limit
// reached".
TEST(RelayServer, CutsCircuitsAtTheDataLimit) {
  RelayConfig config;
  config.max_circuit_bytes = 1000;
  RelayFixture f(config);
  auto r = f.run(std::string(5000, 'x'));
  ASSERT_TRUE(r.connect_answer);
  EXPECT_EQ(r.connect_answer->status, Status::Ok);
  // Only an upper bound is checked, since the number of bytes that pass before the cut is not
  // fixed.
  EXPECT_LE(r.echoed.size(), 1000u);
  ASSERT_TRUE(run_until(f.io, [&] { return f.count<CircuitClosed>() == 1; }));
  // The lock is held while reading events, as the callback may still push.
  std::lock_guard lock(f.mutex);
  for (const auto& e : f.events) {
    if (auto* closed = std::get_if<CircuitClosed>(&e)) {
      EXPECT_EQ(closed->reason, "data limit reached");
    }
  }
}

// With no reservations allowed, the reserve is refused, so the connect gets NoReservation and one
// CircuitDenied is emitted. The second fixture reserves normally but allows no circuits, so the
// connect gets ResourceLimitExceeded.
TEST(RelayServer, RefusesCircuitsWithoutReservationOrBeyondLimits) {
  RelayConfig config;
  config.max_reservations = 0;
  RelayFixture f(config);
  auto r = f.run("x");
  ASSERT_TRUE(r.reservation);
  EXPECT_EQ(r.reservation->status, Status::ReservationRefused);
  ASSERT_TRUE(r.connect_answer);
  EXPECT_EQ(r.connect_answer->status, Status::NoReservation);
  EXPECT_EQ(f.count<CircuitDenied>(), 1u);

  RelayConfig no_circuits;
  no_circuits.max_circuits = 0;
  RelayFixture g(no_circuits);
  auto q = g.run("x");
  ASSERT_TRUE(q.connect_answer);
  EXPECT_EQ(q.connect_answer->status, Status::ResourceLimitExceeded);

  // A STATUS message where a request belongs is answered, not crashed on.
  RelayFixture h;
  // src sends a STATUS where a request belongs; it needs no reservation to be answered.
  auto fut = asio::co_spawn(h.io, hop_exchange(h.src, h.relay_host, HopMessage{HopType::Status, {}, {}, {}, Status::Ok}),
                            asio::use_future);
  ASSERT_TRUE(run_until(h.io, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto reply = fut.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, Status::UnexpectedMessage);
}

}  // namespace
