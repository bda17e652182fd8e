#pragma once

// What the connection manager reports to the program, one plain struct per
// kind of happening, in one variant.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/quic/connection.h"
#include "p2p/swarm/swarm_error.h"

namespace p2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// How a connection came about: `address` is the address we dialed for an
// outbound connection and the peer's send-back address for an inbound one.
struct ConnectedPoint {
  Direction direction = Direction::Outbound;
  Multiaddr address;
  Multiaddr local_address;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id = 0;
  ConnectedPoint endpoint;
  std::size_t num_established = 1;  // connections to the peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id = 0;
  ConnectedPoint endpoint;
  std::size_t num_established = 0;  // connections to the peer still open
  // Unset when we closed the connection on request.
  std::optional<ConnectionError> cause;
};

// A peer completed a handshake with one of our listeners.
struct IncomingConnection {
  ConnectionId connection_id = 0;
  Multiaddr local_address;
  Multiaddr send_back_address;
};

struct IncomingConnectionError {
  ConnectionId connection_id = 0;
  Multiaddr local_address;
  Multiaddr send_back_address;
  IncomingConnectionFailure error;
};

struct OutgoingConnectionError {
  ConnectionId connection_id = 0;
  std::optional<PeerId> peer;
  DialError error;
};

struct NewListenAddr {
  ListenerId listener_id = 0;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener_id = 0;
  Multiaddr address;
};

struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection_id = 0;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                                OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, Dialing>;

std::string_view to_string(Direction direction);  // "inbound" / "outbound"

// Debug forms: Dialer { address: /ip4/... } and
// Listener { local_addr: /ip4/..., send_back_addr: /ip4/... }.
std::string debug_text(const ConnectedPoint& endpoint);

}  // namespace p2p

template <>
struct fmt::formatter<p2p::ConnectedPoint> : fmt::formatter<std::string> {
  auto format(const p2p::ConnectedPoint& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::debug_text(e), ctx);
  }
};
