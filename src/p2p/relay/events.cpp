/*
 * Renders each relay event as a single line by visiting the variant with one overload per event
 * type.
 */
#include "p2p/relay/events.h"

namespace p2p::relay {
namespace {

struct Render {
  std::string operator()(const ReservationAccepted& e) const {
    return fmt::format("ReservationReqAccepted {{ src_peer_id: {}, renewed: {} }}", e.peer, e.renewed);
  }
  std::string operator()(const ReservationDenied& e) const {
    return fmt::format("ReservationReqDenied {{ src_peer_id: {}, status: {} }}", e.peer, e.status);
  }
  std::string operator()(const ReservationClosed& e) const {
    return fmt::format("ReservationClosed {{ src_peer_id: {} }}", e.peer);
  }
  std::string operator()(const CircuitAccepted& e) const {
    return fmt::format("CircuitReqAccepted {{ src_peer_id: {}, dst_peer_id: {} }}", e.src, e.dst);
  }
  std::string operator()(const CircuitDenied& e) const {
    // dst is optional here, unlike in the other circuit events, so a missing one is spelled None.
    return fmt::format("CircuitReqDenied {{ src_peer_id: {}, dst_peer_id: {}, status: {} }}", e.src,
                       e.dst ? e.dst->to_string() : std::string("None"), e.status);
  }
  std::string operator()(const CircuitClosed& e) const {
    // Prints reason as given: "closed" when both directions ended cleanly, otherwise what ended
    // the circuit, such as "data limit reached".
    return fmt::format("CircuitClosed {{ src_peer_id: {}, dst_peer_id: {}, bytes_to_dst: {}, bytes_to_src: {}, "
                       "reason: {} }}",
                       e.src, e.dst, e.bytes_to_dst, e.bytes_to_src, e.reason);
  }
};

}  // namespace

std::string debug_string(const RelayEvent& event) { return std::visit(Render{}, event); }

}  // namespace p2p::relay
