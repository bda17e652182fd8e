#pragma once

// The circuit relay v2 server: accepts reservations on
// "/libp2p/circuit/relay/0.2.0/hop", and on CONNECT opens
// "/libp2p/circuit/relay/0.2.0/stop" to the reserved peer over its existing
// connection and splices the two streams, within the configured limits.

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "p2p/relay/config.h"
#include "p2p/relay/events.h"
#include "p2p/relay/reservations.h"
#include "p2p/swarm/host.h"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

class RelayServer final : public ConnectionObserver, public std::enable_shared_from_this<RelayServer> {
 public:
  // Registers the hop handler and the connection observer on `host`. The
  // server holds only the host's handle: circuits and reservations asked for
  // when the host is gone are refused, and the observer is removed when the
  // server goes.
  static std::shared_ptr<RelayServer> create(Host& host, RelayConfig config, EventSink<RelayEvent> sink);
  ~RelayServer() override;

  std::size_t reservation_count() const;
  std::size_t circuit_count() const;

  void on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction direction) override;
  void on_connection_closed(const PeerId& peer, const Multiaddr& remote_address, std::size_t remaining) override;

  struct Private;
  RelayServer(Private, Host& host, RelayConfig config, EventSink<RelayEvent> sink);

 private:
  asio::awaitable<void> serve_hop(InboundStream inbound);
  asio::awaitable<void> handle_reserve(InboundStream& inbound);
  asio::awaitable<void> handle_connect(InboundStream& inbound, const HopMessage& request);
  asio::awaitable<void> deny_circuit(const PeerId& src, std::optional<PeerId> dst, Stream& hop, Status status);
  asio::awaitable<void> bridge(const PeerId& src, const PeerId& dst, Stream& hop, Stream& stop);
  Limit limit() const;
  void emit(RelayEvent event);

  std::weak_ptr<Host> host_;
  PeerId local_id_;
  RelayConfig config_;
  EventSink<RelayEvent> sink_;
  mutable std::mutex mutex_;
  Reservations reservations_;
  std::unordered_map<PeerId, Multiaddr> connections_;
};

}  // namespace p2p::relay
