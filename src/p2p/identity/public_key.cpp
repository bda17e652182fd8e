/*
 * Encodes and decodes the protobuf PublicKey message by hand and verifies Ed25519 signatures with
 * libsodium. decode accepts only what encode would emit, and it confirms this by re-encoding its
 * result.
 */
#include <sodium.h>

#include "p2p/encoding/varint.h"
#include "p2p/identity/peer_id.h"
#include "p2p/identity/sodium.h"

namespace p2p {
namespace {

constexpr std::uint8_t kTypeTag = 0x08;  // field 1, varint
constexpr std::uint8_t kDataTag = 0x12;  // field 2, length-delimited
constexpr std::size_t kEd25519KeyBytes = 32;

}  // namespace

std::string_view to_string(KeyType type) {
  switch (type) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  // Reached only for values outside the enumerators, such as a cast from an unchecked number.
  return "unknown";
}

// An Ed25519 key gives 08 01 12 20 followed by the 32 key bytes, 36 bytes in all.
std::vector<std::uint8_t> PublicKey::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 6);
  out.push_back(kTypeTag);
  append_uvarint(out, static_cast<std::uint64_t>(type));
  out.push_back(kDataTag);
  append_uvarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::expected<PublicKey, std::string> PublicKey::decode(std::span<const std::uint8_t> bytes) {
  // A cheap bound before parsing: data within the limit plus a few bytes of tags and varints.
  if (bytes.size() > kMaxPublicKeyDataBytes + 8) return std::unexpected("public key: encoding too long");
  if (bytes.empty() || bytes[0] != kTypeTag) return std::unexpected("public key: missing key type field");
  auto type = decode_uvarint(bytes.subspan(1));
  if (!type) return std::unexpected("public key: malformed key type");
  // Key types above ECDSA (3) have no enumerator and are refused before the cast below.
  if (type->value > static_cast<std::uint64_t>(KeyType::ECDSA)) {
    return std::unexpected("public key: unknown key type " + std::to_string(type->value));
  }
  auto rest = bytes.subspan(1 + type->length);
  if (rest.empty() || rest[0] != kDataTag) return std::unexpected("public key: missing key data field");
  auto len = decode_uvarint(rest.subspan(1));
  if (!len) return std::unexpected("public key: malformed key data length");
  if (len->value > kMaxPublicKeyDataBytes) return std::unexpected("public key: key data too long");
  rest = rest.subspan(1 + len->length);
  // Trailing bytes would be unknown or repeated fields: not canonical.
  if (rest.size() != len->value) return std::unexpected("public key: key data length does not match the encoding");

  PublicKey key{static_cast<KeyType>(type->value), {rest.begin(), rest.end()}};
  // Empty data is refused even for key types with no fixed length.
  if (key.data.empty()) return std::unexpected("public key: empty key data");
  if (key.type == KeyType::Ed25519 && key.data.size() != kEd25519KeyBytes) {
    return std::unexpected("public key: an Ed25519 key must be 32 bytes");
  }
  // Rejects non-minimal varints, which decode_uvarint refuses already, and
  // keeps the one-key-one-encoding invariant explicit.
  if (key.encode().size() != bytes.size()) return std::unexpected("public key: encoding is not canonical");
  return key;
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // A wrong type or size gives false rather than an error, so callers see it as a failed check.
  if (type != KeyType::Ed25519 || data.size() != kEd25519KeyBytes) return false;
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // libsodium reports a valid signature with 0.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data.data()) == 0;
}

}  // namespace p2p
