#pragma once

// Peer identities as libp2p defines them.
//
// A PeerId is a multihash of the protobuf-encoded public key: the identity
// multihash (code 0x00) when the encoded key is at most 42 bytes (Ed25519),
// SHA2-256 (code 0x12) otherwise. Its text form is base58btc of those bytes
// ("12D3KooW..." for Ed25519); the CIDv1 form ("bafz...", libp2p-key codec) is
// accepted when parsing.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace p2p {

enum class KeyType : std::uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

std::string_view to_string(KeyType type);

// Bounds on what a peer may hand us as a key: an 8192-bit RSA key in PKIX DER
// stays below this, every elliptic-curve key far below.
inline constexpr std::size_t kMaxPublicKeyDataBytes = 2048;
// Encoded keys up to this size are embedded in the peer id verbatim.
inline constexpr std::size_t kMaxInlinedKeyBytes = 42;
// Peer id texts are at most ~60 characters; anything much longer is refused
// before decoding.
inline constexpr std::size_t kMaxPeerIdTextChars = 128;

// The protobuf PublicKey message: { Type = 1; Data = 2 }.
struct PublicKey {
  KeyType type = KeyType::Ed25519;
  std::vector<std::uint8_t> data;  // 32 raw bytes for Ed25519

  // Deterministic protobuf encoding: Type (field 1) then Data (field 2).
  std::vector<std::uint8_t> encode() const;
  // Accepts only the canonical encoding encode() produces, with a known key
  // type, a data length within kMaxPublicKeyDataBytes and 32 bytes for
  // Ed25519, so that one key has exactly one peer id.
  static std::expected<PublicKey, std::string> decode(std::span<const std::uint8_t> bytes);

  // Verifies an Ed25519 signature; false for any other key type.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

class PeerId {
 public:
  PeerId() = default;

  static PeerId from_public_key(const PublicKey& key);
  // Multihash bytes; must be a valid identity or sha2-256 multihash.
  static std::expected<PeerId, std::string> from_bytes(std::span<const std::uint8_t> bytes);
  // base58btc multihash text, or a CIDv1 in base32 with the libp2p-key codec.
  static std::expected<PeerId, std::string> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string to_string() const;  // base58btc
  std::string to_cid_string() const;  // "b" + base32 of CIDv1 (libp2p-key)
  bool empty() const { return bytes_.empty(); }

  // The public key, when the id embeds it (identity multihash).
  std::expected<PublicKey, std::string> public_key() const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;
  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

template <>
struct fmt::formatter<p2p::KeyType> : fmt::formatter<std::string_view> {
  auto format(p2p::KeyType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::to_string(t), ctx);
  }
};

template <>
struct fmt::formatter<p2p::PeerId> : fmt::formatter<std::string> {
  auto format(const p2p::PeerId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};
