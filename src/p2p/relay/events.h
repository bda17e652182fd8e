/*
 * The relay server's events, one struct per reservation or circuit outcome, joined in the
 * RelayEvent variant that fmt prints through debug_string.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

struct ReservationAccepted {
  PeerId peer;
  // Set when the reservation outcome was Renewed rather than a fresh grant.
  bool renewed = false;
};
struct ReservationDenied {
  PeerId peer;
  Status status;
};
// The reserving peer disconnected.
struct ReservationClosed {
  PeerId peer;
};
struct CircuitAccepted {
  PeerId src;
  PeerId dst;
};
struct CircuitDenied {
  PeerId src;
  // Empty when the connect request named no peer; rendered as None.
  std::optional<PeerId> dst;
  Status status;
};
struct CircuitClosed {
  PeerId src;
  PeerId dst;
  // Bytes the pump toward dst forwarded; bytes_to_src counts the other way.
  std::uint64_t bytes_to_dst = 0;
  std::uint64_t bytes_to_src = 0;
  std::string reason;
};

using RelayEvent =
    std::variant<ReservationAccepted, ReservationDenied, ReservationClosed, CircuitAccepted, CircuitDenied, CircuitClosed>;

std::string debug_string(const RelayEvent& event);

}  // namespace p2p::relay

template <>
struct fmt::formatter<p2p::relay::RelayEvent> : fmt::formatter<std::string> {
  auto format(const p2p::relay::RelayEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::relay::debug_string(e), ctx);
  }
};
