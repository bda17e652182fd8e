/*
 * Converts between UDP endpoints and QUIC multiaddresses made of an IP address, a UDP port and
 * quic-v1.
 */
#include "p2p/quic/address.h"

namespace p2p {

Multiaddr quic_multiaddr(const asio::ip::udp::endpoint& ep) {
  std::vector<Component> components;
  const auto address = ep.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    components.push_back({Protocol::IP4, {bytes.begin(), bytes.end()}});
  } else {
    const auto bytes = address.to_v6().to_bytes();
    components.push_back({Protocol::IP6, {bytes.begin(), bytes.end()}});
  }
  const auto port = ep.port();
  // The port is stored big-endian: 4001 (0x0FA1) becomes the bytes 0x0F, 0xA1.
  components.push_back({Protocol::UDP, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}});
  components.push_back({Protocol::QUICV1, {}});
  return Multiaddr(std::move(components));
}

std::optional<asio::ip::udp::endpoint> quic_endpoint(const Multiaddr& addr) {
  const auto& c = addr.components();
  // Accepts three components, or four when the last is /p2p. That peer id is neither checked nor
  // returned.
  const bool shape = (c.size() == 3 || (c.size() == 4 && c[3].protocol == Protocol::P2P)) &&
                     c[1].protocol == Protocol::UDP && c[1].value.size() == 2 && c[2].protocol == Protocol::QUICV1;
  if (!shape) return std::nullopt;
  // Rebuilds the port from the two big-endian bytes, reversing quic_multiaddr.
  const auto port = static_cast<unsigned short>((c[1].value[0] << 8) | c[1].value[1]);
  // The value length is checked against the address type, so the copy fills the 4-byte array
  // exactly.
  if (c[0].protocol == Protocol::IP4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].protocol == Protocol::IP6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  // Any other first component, or an address of the wrong length, gives nullopt.
  return std::nullopt;
}

}  // namespace p2p
