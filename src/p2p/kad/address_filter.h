#pragma once

// Which addresses of a peer may enter the routing table. Addresses come from
// the peer itself (identify) or from third parties, so only those this node
// could actually dial are kept: QUIC over IPv4 or IPv6 with a concrete host and
// port, and loopback only for a peer that is itself reached over loopback.

#include <optional>

#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

bool is_loopback(const Multiaddr& address);

// `connection_address` is the address of a live connection to the peer, when
// there is one. A trailing /p2p/<id> is allowed.
bool is_dialable_address(const Multiaddr& address, const std::optional<Multiaddr>& connection_address);

}  // namespace p2p::kad
