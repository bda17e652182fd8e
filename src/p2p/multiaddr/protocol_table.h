#pragma once

// The multiaddr protocols the stack knows: names, codes and the shape of each
// protocol's value, with the value codecs shared by the text and binary forms.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace p2p::multiaddr_detail {

enum class ValueKind {
  None,    // no value
  Ip4,     // 4 bytes
  Ip6,     // 16 bytes
  Port,    // 2 bytes, network order
  Host,    // varint length + name bytes
  PeerId,  // varint length + multihash bytes
};

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};

const ProtocolInfo* find_protocol(std::string_view name);
const ProtocolInfo* find_protocol(std::uint64_t code);
const ProtocolInfo& info_of(Protocol protocol);

// Value text → value bytes; the error names what is wrong with the value.
std::expected<std::vector<std::uint8_t>, std::string> value_from_text(ValueKind kind, std::string_view text);
// Checks value bytes as read from the binary form (lengths already split off).
std::expected<void, std::string> check_value_bytes(ValueKind kind, std::span<const std::uint8_t> value);
// Value bytes (already checked) → value text.
std::string value_to_text(ValueKind kind, std::span<const std::uint8_t> value);

// Fixed value length of a kind, or nullopt when the value is length-prefixed.
std::optional<std::size_t> fixed_value_size(ValueKind kind);

}  // namespace p2p::multiaddr_detail
