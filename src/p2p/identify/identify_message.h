#pragma once

// The identify message: what a peer tells about itself. Pure code (no I/O),
// so the decoder can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p {

// A whole identify message, its length prefix excluded, is at most this long;
// real ones are a few hundred bytes.
inline constexpr std::size_t kMaxIdentifyMessageBytes = 8 * 1024;

struct IdentifyInfo {
  PublicKey public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  // How the sender sees our address, if it said.
  std::optional<Multiaddr> observed_addr;
};

// A pushed update ("/ipfs/id/push/1.0.0") may leave out any field, the public
// key included (js-libp2p sends none); what it leaves out stays as last learnt.
struct IdentifyUpdate {
  std::optional<PublicKey> public_key;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  // Set when the message lists any; a list replaces the one learnt before.
  std::optional<std::vector<Multiaddr>> listen_addrs;
  std::optional<std::vector<std::string>> protocols;
  std::optional<Multiaddr> observed_addr;
};

// Addresses that do not parse are left out rather than failing the message,
// as other implementations do; a missing or invalid public key fails it.
std::expected<IdentifyInfo, std::string> decode_identify(std::span<const std::uint8_t> bytes);

// The same rules, except that the public key may be missing (an invalid one
// still fails the message).
std::expected<IdentifyUpdate, std::string> decode_identify_update(std::span<const std::uint8_t> bytes);

// Overwrites in `info` what `update` carries.
void apply_update(IdentifyInfo& info, IdentifyUpdate update);

std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info);

}  // namespace p2p
