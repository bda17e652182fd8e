#pragma once

// The IPv4 addresses of the machine's interfaces that are up, loopback
// included: what a socket bound to 0.0.0.0 can be reached at.

#include <asio/ip/address_v4.hpp>
#include <vector>

namespace p2p::quic {

std::vector<asio::ip::address_v4> local_ipv4_addresses();

}  // namespace p2p::quic
