/*
 * Holds the table of known protocols and the codecs between a protocol value's text, its raw bytes
 * and its binary shape. Lookup scans the table by name or by code; "ipfs" shares the p2p code and
 * comes after it, so lookup by code always returns the "p2p" entry. value_from_text parses text
 * into bytes, check_value_bytes validates bytes read from the binary form, and value_to_text
 * checks bytes again before printing them. fixed_value_size tells the binary codec whether a value
 * carries a length prefix.
 */
#include "p2p/multiaddr/protocol_table.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace p2p::multiaddr_detail {
namespace {

constexpr std::size_t kMaxHostNameBytes = 255;

// Order matters: code lookups return the first match, so p2p must stay ahead of its alias.
constexpr std::array<ProtocolInfo, 12> kProtocols{{
    {Protocol::IP4, "ip4", ValueKind::Ip4},
    {Protocol::TCP, "tcp", ValueKind::Port},
    {Protocol::UDP, "udp", ValueKind::Port},
    {Protocol::DNS, "dns", ValueKind::Host},
    {Protocol::DNS4, "dns4", ValueKind::Host},
    {Protocol::DNS6, "dns6", ValueKind::Host},
    {Protocol::IP6, "ip6", ValueKind::Ip6},
    {Protocol::P2P, "p2p", ValueKind::PeerId},
    {Protocol::P2PCircuit, "p2p-circuit", ValueKind::None},
    {Protocol::QUIC, "quic", ValueKind::None},
    {Protocol::QUICV1, "quic-v1", ValueKind::None},
    // The old name of p2p; read, never written.
    {Protocol::P2P, "ipfs", ValueKind::PeerId},
}};

// The digit bound comes before from_chars, so 5 digits always fit in unsigned. The whole text must
// be consumed, so "12a" and "+1" are refused; "65536" parses and is refused later by the port
// range check.
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dotted quad only: no octal or hexadecimal parts, no shortened forms, no
// leading zeros, so that every accepted text prints back identically.
std::expected<std::vector<std::uint8_t>, std::string> parse_ip4(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  // Parts 0 to 2 must be followed by a dot and part 3 must not: "1.2.3" fails at part 2, and
  // "1.2.3.4.5" fails at part 3.
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.', start);
    const bool last = part == 3;
    if (last != (dot == std::string_view::npos)) return std::unexpected("not a dotted-quad IPv4 address");
    const auto piece = text.substr(start, last ? std::string_view::npos : dot - start);
    auto v = parse_decimal(piece, 3);
    // "0" passes, while "01" and "256" are refused.
    if (!v || *v > 255 || (piece.size() > 1 && piece[0] == '0')) {
      return std::unexpected("not a dotted-quad IPv4 address");
    }
    out.push_back(static_cast<std::uint8_t>(*v));
    // After the last part dot is npos and start wraps to 0, but the loop ends there.
    start = dot + 1;
  }
  return out;
}

// Both the text and the binary paths call this, so a name accepted from one is accepted from the
// other.
std::expected<void, std::string> check_host(std::span<const std::uint8_t> name) {
  if (name.empty()) return std::unexpected("empty host name");
  if (name.size() > kMaxHostNameBytes) return std::unexpected("host name longer than 255 bytes");
  for (auto c : name) {
    // A slash would split the text form; control bytes have no place in a name.
    if (c == '/' || c < 0x20 || c == 0x7f) return std::unexpected("host name holds a forbidden character");
  }
  return {};
}

}  // namespace

const ProtocolInfo* find_protocol(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ProtocolInfo* find_protocol(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  }
  return nullptr;
}

// The result is dereferenced without a check.
const ProtocolInfo& info_of(Protocol protocol) {
  // Every enumerator is in the table, so the search always succeeds.
  return *find_protocol(static_cast<std::uint64_t>(protocol));
}

// None has size 0: no length prefix and no value bytes.
std::optional<std::size_t> fixed_value_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::None: return 0;
    case ValueKind::Ip4: return 4;
    case ValueKind::Ip6: return 16;
    case ValueKind::Port: return 2;
    case ValueKind::Host:
    case ValueKind::PeerId: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> value_from_text(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::None:
      return std::vector<std::uint8_t>{};
    case ValueKind::Ip4:
      return parse_ip4(text);
    case ValueKind::Ip6: {
      // inet_pton wants a terminated string; an address is never this long.
      if (text.size() > 45) return std::unexpected("not an IPv6 address");
      std::string z(text);
      std::vector<std::uint8_t> out(16);
      if (inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::unexpected("not an IPv6 address");
      return out;
    }
    case ValueKind::Port: {
      auto v = parse_decimal(text, 5);
      if (!v || *v > 65535) return std::unexpected("not a port number (0 to 65535)");
      // Network byte order: port 8080 becomes 0x1f 0x90.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v & 0xff)};
    }
    case ValueKind::Host: {
      std::vector<std::uint8_t> out(text.begin(), text.end());
      if (auto ok = check_host(out); !ok) return std::unexpected(ok.error());
      return out;
    }
    case ValueKind::PeerId: {
      // The peer id is stored as its bytes, not as its text.
      auto id = PeerId::parse(text);
      if (!id) return std::unexpected(id.error());
      return id->bytes();
    }
  }
  return std::unexpected("unsupported value");
}

std::expected<void, std::string> check_value_bytes(ValueKind kind, std::span<const std::uint8_t> value) {
  // For fixed kinds only the length is checked: any 4 bytes are a valid ip4 value.
  if (auto fixed = fixed_value_size(kind)) {
    if (value.size() != *fixed) return std::unexpected("value has the wrong length");
    return {};
  }
  if (kind == ValueKind::Host) return check_host(value);
  // Only PeerId reaches this point, since fixed kinds and Host have already returned.
  auto id = PeerId::from_bytes(value);
  if (!id) return std::unexpected(id.error());
  return {};
}

std::string value_to_text(ValueKind kind, std::span<const std::uint8_t> value) {
  // Components built in code skip the parsers; never read past their bytes.
  if (!check_value_bytes(kind, value)) return "<invalid>";
  switch (kind) {
    case ValueKind::None:
      return {};
    case ValueKind::Ip4:
      return std::to_string(value[0]) + "." + std::to_string(value[1]) + "." + std::to_string(value[2]) + "." +
             std::to_string(value[3]);
    case ValueKind::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      // inet_ntop prints the standard compressed form, so the loopback address prints as "::1".
      inet_ntop(AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case ValueKind::Port:
      // The reverse of the parse: 0x1f 0x90 gives 8080.
      return std::to_string((static_cast<unsigned>(value[0]) << 8) | value[1]);
    case ValueKind::Host:
      return std::string(value.begin(), value.end());
    case ValueKind::PeerId: {
      auto id = PeerId::from_bytes(value);
      return id ? id->to_string() : std::string{};
    }
  }
  return {};
}

}  // namespace p2p::multiaddr_detail
