/*
 * Serves the relay side of circuit relay v2: reservations on the hop protocol, and circuits that
 * splice a source's hop stream to a destination's stop stream. The host runs serve_hop for each
 * inbound hop stream and reports connections through the observer callbacks; mutex_ guards
 * connections_ and reservations_, which holds both reservations and circuit counts. A connect
 * checks the destination's reservation, counts the circuit, opens a stop stream, waits for the
 * destination's OK, answers the source and pumps bytes both ways under the duration and byte
 * limits. Every outcome goes to the event sink.
 */
#include "p2p/relay/relay_server.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <atomic>

#include "p2p/io/length_prefixed.h"
#include "p2p/swarm/stream_deadline.h"
#include "p2p/io/stream_io.h"

namespace p2p::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

// Bytes per read in each direction; each pump keeps one buffer this size in its coroutine frame.
constexpr std::size_t kBridgeChunk = 16 * 1024;

// The first component's raw value bytes serve as the per-IP key for reservations; an address with
// no components gives an empty key.
std::string ip_of(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return {};
  return std::string(c[0].value.begin(), c[0].value.end());
}

bool unspecified_ip(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return true;
  for (auto b : c[0].value)
    if (b != 0) return false;
  return true;
}

asio::awaitable<void> send_hop_status(Stream& stream, Status status, std::optional<Limit> limit = std::nullopt) {
  HopMessage reply{HopType::Status, std::nullopt, std::nullopt, limit, status};
  co_await write_length_prefixed(stream, encode_hop(reply));
}

// Copies from -> to until end of stream, an error, or the byte limit. Any end
// but a clean one resets both streams, which also ends the opposite pump.
asio::awaitable<std::string> pump(Stream& from, Stream& to, std::uint64_t limit, std::atomic<std::uint64_t>& moved) {
  std::array<std::uint8_t, kBridgeChunk> buf{};
  std::string reason;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) {
      reason = fmt::format("{}", n.error());
      break;
    }
    // A zero-byte read is a clean end: it is passed on as a half-close and neither stream is
    // reset, so the other direction carries on.
    if (*n == 0) {
      co_await to.close_write();
      co_return std::string("closed");
    }
    // Checked before counting, so a read that would cross the limit is not forwarded: with a limit
    // of 131072 and 131000 moved, a 100-byte read ends the circuit.
    if (moved + *n > limit) {
      reason = "data limit reached";
      break;
    }
    moved += *n;
    if (auto w = co_await write_all(to, std::span<const std::uint8_t>(buf.data(), *n)); !w) {
      reason = fmt::format("{}", w.error());
      break;
    }
  }
  from.reset();
  to.reset();
  co_return reason;
}

}  // namespace

struct RelayServer::Private {};

RelayServer::RelayServer(Private, Host& host, RelayConfig config, EventSink<RelayEvent> sink)
    : host_(host.handle()),
      local_id_(host.local_peer_id()),
      config_(config),
      sink_(std::move(sink)),
      reservations_(config_) {}

// The handler holds only a weak pointer, so it does not keep the server alive, and hop streams
// arriving after the server is gone are ignored.
std::shared_ptr<RelayServer> RelayServer::create(Host& host, RelayConfig config, EventSink<RelayEvent> sink) {
  auto self = std::make_shared<RelayServer>(Private{}, host, config, std::move(sink));
  std::weak_ptr<RelayServer> weak = self;
  host.set_stream_handler(std::string(kHopProtocol), [weak](InboundStream inbound) -> asio::awaitable<void> {
    if (auto relay = weak.lock()) co_await relay->serve_hop(std::move(inbound));
  });
  host.add_connection_observer(self.get());
  return self;
}

RelayServer::~RelayServer() {
  if (auto host = host_.lock()) host->remove_connection_observer(this);
}

void RelayServer::emit(RelayEvent event) {
  // Every caller here emits after releasing mutex_, so the sink never runs under the server's
  // lock.
  if (sink_) sink_(std::move(event));
}

std::size_t RelayServer::reservation_count() const {
  std::lock_guard lock(mutex_);
  return reservations_.size();
}

std::size_t RelayServer::circuit_count() const {
  std::lock_guard lock(mutex_);
  return reservations_.circuits();
}

Limit RelayServer::limit() const {
  // Sent to both ends; the default config gives 120 seconds and 131072 bytes per direction.
  return Limit{static_cast<std::uint32_t>(config_.max_circuit_duration.count()), config_.max_circuit_bytes};
}

void RelayServer::on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction) {
  std::lock_guard lock(mutex_);
  connections_.insert_or_assign(peer, remote_address);
}

void RelayServer::on_connection_closed(const PeerId& peer, const Multiaddr&, std::size_t remaining) {
  // The reservation is dropped only when the peer's last connection closes.
  if (remaining > 0) return;
  bool had = false;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(peer);
    // Checked before removal, so ReservationClosed is reported only for a reservation that was
    // still current.
    had = reservations_.has_reservation(peer, Reservations::Clock::now());
    // A reservation lives only as long as the reserving peer's connection.
    reservations_.remove(peer);
  }
  if (had) emit(ReservationClosed{peer});
}

asio::awaitable<void> RelayServer::serve_hop(InboundStream inbound) {
  // Keeps the server alive for the whole coroutine even if every other owner drops it.
  auto self = shared_from_this();
  auto& stream = *inbound.stream;
  const auto executor = co_await asio::this_coro::executor;
  HopMessage request;
  {
    // This deadline covers only reading the request; each handler sets its own.
    StreamDeadline deadline(executor, stream, config_.stream_timeout);
    auto frame = co_await read_length_prefixed(stream, kMaxMessageBytes);
    if (!frame || !*frame) co_return;
    auto decoded = decode_hop(**frame);
    if (!decoded) {
      fmt::print(stderr, "[RELAY] Malformed hop message from {}: {}\n", inbound.peer, decoded.error());
      co_await send_hop_status(stream, Status::MalformedMessage);
      co_await stream.close_write();
      co_return;
    }
    request = std::move(*decoded);
  }
  switch (request.type) {
    case HopType::Reserve: co_await handle_reserve(inbound); break;
    case HopType::Connect: co_await handle_connect(inbound, request); break;
    // Status is only ever a reply, so as a request it gets UnexpectedMessage.
    case HopType::Status: {
      StreamDeadline deadline(executor, stream, config_.stream_timeout);
      co_await send_hop_status(stream, Status::UnexpectedMessage);
      co_await stream.close_write();
      break;
    }
  }
}

asio::awaitable<void> RelayServer::handle_reserve(InboundStream& inbound) {
  auto& stream = *inbound.stream;
  const auto executor = co_await asio::this_coro::executor;
  StreamDeadline deadline(executor, stream, config_.stream_timeout);
  Reservations::Outcome outcome = Reservations::Outcome::Refused;
  Reservation reservation;
  // A reservation names the addresses the host listens on: none without it.
  if (auto host = host_.lock()) {
    {
      std::lock_guard lock(mutex_);
      auto conn = connections_.find(inbound.peer);
      // Prefers the address the connection observer recorded, falling back to the stream's remote
      // address.
      const Multiaddr via = conn == connections_.end() ? inbound.remote_address : conn->second;
      outcome = reservations_.reserve(inbound.peer, ip_of(via), Reservations::Clock::now());
    }
    for (const auto& a : host->listen_addresses()) {
      if (unspecified_ip(a)) continue;
      reservation.addresses.push_back(a.without_peer_id().with_peer_id(local_id_));
    }
  }
  // This is also the path when the host is gone, as outcome stays Refused.
  if (outcome == Reservations::Outcome::Refused) {
    emit(ReservationDenied{inbound.peer, Status::ReservationRefused});
    co_await send_hop_status(stream, Status::ReservationRefused);
    co_await stream.close_write();
    co_return;
  }
  const auto expire = std::chrono::system_clock::now() + config_.reservation_duration;
  reservation.expire = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count());
  HopMessage reply{HopType::Status, std::nullopt, std::move(reservation), limit(), Status::Ok};
  // On a failed write no ReservationAccepted is emitted, although reservations_ has already
  // recorded the reservation.
  if (auto w = co_await write_length_prefixed(stream, encode_hop(reply)); !w) co_return;
  emit(ReservationAccepted{inbound.peer, outcome == Reservations::Outcome::Renewed});
  co_await stream.close_write();
  // Wait for the client to finish with the stream so the answer is not cut
  // short by dropping ours first.
  co_await read_to_end(stream, kMaxMessageBytes);
}

asio::awaitable<void> RelayServer::handle_connect(InboundStream& inbound, const HopMessage& request) {
  auto& hop = *inbound.stream;
  const auto executor = co_await asio::this_coro::executor;
  const PeerId& src = inbound.peer;
  if (!request.peer) {
    co_await deny_circuit(src, std::nullopt, hop, Status::MalformedMessage);
    co_return;
  }
  const PeerId dst = request.peer->id;
  Status refusal = Status::Ok;
  {
    std::lock_guard lock(mutex_);
    // A destination needs an unexpired reservation first; open_circuit then counts the circuit or
    // returns the Status to refuse with.
    if (!reservations_.has_reservation(dst, Reservations::Clock::now())) refusal = Status::NoReservation;
    else if (auto opened = reservations_.open_circuit(src, dst); !opened) refusal = opened.error();
  }
  if (refusal != Status::Ok) {
    co_await deny_circuit(src, dst, hop, refusal);
    co_return;
  }
  // From here on a circuit is counted and must be released.
  auto release = [this, &src, &dst] {
    std::lock_guard lock(mutex_);
    reservations_.close_circuit(src, dst);
  };
  // Held for the whole circuit: the stop stream belongs to the host.
  auto host = host_.lock();
  if (!host || !host->is_connected(dst)) {
    release();
    co_await deny_circuit(src, dst, hop, Status::ConnectionFailed);
    co_return;
  }
  auto opened = co_await host->new_stream(dst, std::string(kStopProtocol));
  if (!opened) {
    release();
    co_await deny_circuit(src, dst, hop, Status::ConnectionFailed);
    co_return;
  }
  auto& stop = **opened;
  bool accepted = false;
  {
    StreamDeadline deadline(executor, stop, config_.stream_timeout);
    StopMessage connect{StopType::Connect, Peer{src, {}}, limit(), std::nullopt};
    if (co_await write_length_prefixed(stop, encode_stop(connect))) {
      auto frame = co_await read_length_prefixed(stop, kMaxMessageBytes);
      if (frame && *frame) {
        auto answer = decode_stop(**frame);
        // Anything but a stop Status of OK, including a failed write or read, is reported to the
        // source as ConnectionFailed.
        accepted = answer && answer->type == StopType::Status && answer->status == Status::Ok;
      }
    }
  }
  if (!accepted) {
    stop.reset();
    release();
    co_await deny_circuit(src, dst, hop, Status::ConnectionFailed);
    co_return;
  }
  {
    StreamDeadline deadline(executor, hop, config_.stream_timeout);
    // Built outside the co_await: GCC 12 destroys aggregate temporaries of a
    // co_await expression twice.
    const auto ok = encode_hop(HopMessage{HopType::Status, std::nullopt, std::nullopt, limit(), Status::Ok});
    if (!co_await write_length_prefixed(hop, ok)) {
      stop.reset();
      release();
      co_return;
    }
  }
  emit(CircuitAccepted{src, dst});
  co_await bridge(src, dst, hop, stop);
  // Released only after bridge returns, so the circuit counts against the limits for its whole
  // life.
  release();
}

asio::awaitable<void> RelayServer::deny_circuit(const PeerId& src, std::optional<PeerId> dst, Stream& hop,
                                                Status status) {
  // Emitted before the reply is written, so it is reported even if the write fails.
  emit(CircuitDenied{src, std::move(dst), status});
  const auto executor = co_await asio::this_coro::executor;
  StreamDeadline deadline(executor, hop, config_.stream_timeout);
  co_await send_hop_status(hop, status);
  co_await hop.close_write();
}

asio::awaitable<void> RelayServer::bridge(const PeerId& src, const PeerId& dst, Stream& hop, Stream& stop) {
  const auto executor = co_await asio::this_coro::executor;
  std::atomic<std::uint64_t> to_dst{0}, to_src{0};
  std::string reason;
  {
    // The duration limit resets both halves, which ends both pumps.
    StreamDeadline hop_deadline(executor, hop, config_.max_circuit_duration);
    StreamDeadline stop_deadline(executor, stop, config_.max_circuit_duration);
    // Both pumps run at once and both must finish; a reset from either side ends the other.
    auto [up, down] = co_await (pump(hop, stop, config_.max_circuit_bytes, to_dst) &&
                                pump(stop, hop, config_.max_circuit_bytes, to_src));
    // An expired deadline takes precedence, since its reset reaches the pumps only as a stream
    // error.
    if (hop_deadline.expired() || stop_deadline.expired()) reason = "duration limit reached";
    else reason = up == "closed" ? down : up;
  }
  // reason is "closed" only when both directions ended cleanly; for example, up "closed" and down
  // "data limit reached" gives "data limit reached", and both streams are reset.
  if (reason != "closed") {
    hop.reset();
    stop.reset();
  }
  emit(CircuitClosed{src, dst, to_dst.load(), to_src.load(), reason});
}

}  // namespace p2p::relay
