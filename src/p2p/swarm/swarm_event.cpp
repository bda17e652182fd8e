/*
 * Names directions and prints a ConnectedPoint as Dialer or Listener, chosen by its direction.
 */
#include "p2p/swarm/swarm_event.h"


namespace p2p {

std::string_view to_string(Direction direction) {
  return direction == Direction::Inbound ? "inbound" : "outbound";
}

std::string debug_text(const ConnectedPoint& endpoint) {
  if (endpoint.direction == Direction::Outbound) {
    return fmt::format("Dialer {{ address: {} }}", endpoint.address);
  }
  // Inbound: address holds the peer's send-back address.
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", endpoint.local_address, endpoint.address);
}

}  // namespace p2p
