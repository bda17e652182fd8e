/*
 * Decides whether a peer address is dialable. It must be IP4 or IP6 of the exact length, then UDP,
 * then QUICV1, with an optional trailing P2P component. The host and port must not be all zero,
 * and loopback is allowed only when the connection address is loopback as well.
 */
#include "p2p/kad/address_filter.h"

#include <algorithm>

namespace p2p::kad {
namespace {

bool all_zero(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_loopback(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return false;
  // IPv4 loopback is any address whose first byte is 127; a value of the wrong length is not
  // loopback.
  if (c[0].protocol == Protocol::IP4) return c[0].value.size() == 4 && c[0].value[0] == 127;
  if (c[0].protocol == Protocol::IP6) {
    if (c[0].value.size() != 16) return false;
    // IPv6 loopback is exactly fifteen zero bytes followed by a final 1.
    return std::all_of(c[0].value.begin(), c[0].value.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
           c[0].value[15] == 1;
  }
  return false;
}

bool is_dialable_address(const Multiaddr& address, const std::optional<Multiaddr>& connection_address) {
  const auto& c = address.components();
  if (c.size() != 3 && c.size() != 4) return false;
  const bool ip4 = c[0].protocol == Protocol::IP4 && c[0].value.size() == 4;
  const bool ip6 = c[0].protocol == Protocol::IP6 && c[0].value.size() == 16;
  if (!ip4 && !ip6) return false;
  if (all_zero(c[0].value)) return false;
  if (c[1].protocol != Protocol::UDP || c[1].value.size() != 2 || all_zero(c[1].value)) return false;
  if (c[2].protocol != Protocol::QUICV1) return false;
  if (c.size() == 4 && c[3].protocol != Protocol::P2P) return false;
  if (ip4 && c[0].value == std::vector<std::uint8_t>{255, 255, 255, 255}) return false;
  // With no live connection (nullopt), a loopback address passes; it is rejected only when a
  // connection address is known and is not loopback.
  if (is_loopback(address) && connection_address && !is_loopback(*connection_address)) return false;
  return true;
}

}  // namespace p2p::kad
