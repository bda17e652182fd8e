#pragma once

// Conversions between QUIC multiaddresses and UDP endpoints.

#include <asio/ip/udp.hpp>
#include <optional>

#include "p2p/multiaddr/multiaddr.h"

namespace p2p {

// "/ip4/<a>/udp/<port>/quic-v1" for an IPv4 endpoint, "/ip6/..." for IPv6.
Multiaddr quic_multiaddr(const asio::ip::udp::endpoint& ep);

// The UDP endpoint of "/ip4|ip6/<a>/udp/<port>/quic-v1[/p2p/<id>]"; nullopt for
// any other shape (DNS names are not resolved here).
std::optional<asio::ip::udp::endpoint> quic_endpoint(const Multiaddr& addr);

}  // namespace p2p
