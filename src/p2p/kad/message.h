#pragma once

// The Kademlia RPC message and its protobuf encoding. Pure code: no I/O, so the
// decoder can be fuzzed on its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

enum class MessageType : int { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };
std::string_view to_string(MessageType type);

enum class ConnectionType : int { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct Record {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  // Who published it; the programs store records without one.
  std::optional<PeerId> publisher;

  friend bool operator==(const Record&, const Record&) = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::NotConnected;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  std::vector<std::uint8_t> key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;

  friend bool operator==(const Message&, const Message&) = default;
};

enum class WireError { TooLarge, Malformed, UnknownType, KeyTooLarge };
std::string_view to_string(WireError error);

std::vector<std::uint8_t> encode_message(const Message& message);

// Decodes one message body (without its length prefix). Peers with an invalid
// id are dropped, as are addresses that do not parse; lists beyond the limits
// of limits.h are cut, not refused.
std::expected<Message, WireError> decode_message(std::span<const std::uint8_t> bytes);

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::WireError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::WireError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};

template <>
struct fmt::formatter<p2p::kad::MessageType> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::MessageType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(t), ctx);
  }
};
