#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace p2p::relay {

// Limits of the relay server; the defaults are the customary ones of libp2p
// relays: a relay lends a little bandwidth for hole punching and signalling,
// not for bulk transfer.
struct RelayConfig {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_ip = 4;
  std::chrono::seconds reservation_duration{3600};
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{120};
  std::uint64_t max_circuit_bytes = 1 << 17;  // per direction
  // How long a peer may take to send its request, or a stop peer to answer.
  std::chrono::milliseconds stream_timeout{30'000};
};

}  // namespace p2p::relay
