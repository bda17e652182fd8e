#pragma once

#include <chrono>
#include <cstddef>

namespace p2p {

struct SwarmConfig {
  // A connection with no open stream for this long is closed. Until then the
  // transport's keep-alive holds it open however quiet it is.
  std::chrono::milliseconds idle_connection_timeout{10'000};
  // Connections to one peer, inbound and outbound together; more are refused.
  std::size_t max_connections_per_peer = 8;
  // Streams the peer may have open on one connection at once, negotiating
  // included; more are reset as they arrive.
  std::size_t max_inbound_streams_per_connection = 256;
  // Bounds protocol negotiation on a fresh stream, in both directions.
  std::chrono::milliseconds negotiation_timeout{10'000};
  // Addresses remembered per peer for later dials, and peers remembered.
  std::size_t max_addresses_per_peer = 8;
  std::size_t max_address_book_peers = 4096;
};

}  // namespace p2p
