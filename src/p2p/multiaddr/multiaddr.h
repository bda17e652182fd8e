#pragma once

// Multiaddresses: the multiformats text and binary forms.
// Supported protocols: ip4, ip6, tcp, udp, dns, dns4, dns6, quic, quic-v1,
// p2p (alias ipfs), p2p-circuit; anything else is a parse error.
// Kept free of Asio so that parsers stay pure; the UDP endpoint helpers live in
// p2p/quic/address.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"

namespace p2p {

// Bounds on addresses read from peers or the command line; real addresses are
// a few dozen bytes. The text bound leaves room for the text form of every
// address the binary bounds admit (an ip6 component prints at 2.6 times its
// binary size), so printing and parsing back always works.
inline constexpr std::size_t kMaxMultiaddrTextChars = 2048;
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrComponents = 32;

enum class Protocol : std::uint32_t {
  IP4 = 0x04,
  TCP = 0x06,
  UDP = 0x0111,
  DNS = 0x35,
  DNS4 = 0x36,
  DNS6 = 0x37,
  IP6 = 0x29,
  P2P = 0x01a5,
  P2PCircuit = 0x0122,
  QUIC = 0x01cc,
  QUICV1 = 0x01cd,
};

struct Component {
  Protocol protocol;
  // Raw value bytes as in the binary form (4 or 16 address bytes, 2 port
  // bytes in network order, peer-id multihash bytes, host name bytes); empty
  // for protocols without a value.
  std::vector<std::uint8_t> value;

  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // Errors are texts such as: invalid multiaddr "/ip4/1.2.3": not a
  // dotted-quad IPv4 address.
  static std::expected<Multiaddr, std::string> parse(std::string_view text);
  static std::expected<Multiaddr, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // The peer id of a trailing /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  Multiaddr with_peer_id(const PeerId& id) const;  // appends /p2p/<id>
  Multiaddr without_peer_id() const;               // drops a trailing /p2p/<id>
  Multiaddr append(const Component& c) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

}  // namespace p2p

template <>
struct fmt::formatter<p2p::Multiaddr> : fmt::formatter<std::string> {
  auto format(const p2p::Multiaddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};
